// Incoming rules over a real Maildir storage and a real SQLite queue store in a temporary
// directory: the conditions on one message fixture, the actions through the mailbox engine,
// and the rule storage operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/rules/incoming/incoming.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace mailengine::rules {
namespace {

using namespace osteltypes;
using Entries = std::vector<std::vector<std::string>>;
namespace ms = plugins::actions::mailstorage;

// The date cases set the clock relative to this midnight: kDay + 86399 is the last second of that
// day, kDay + 86400 the first second of the next one, and kDay - 1 the last second of the day
// before.
constexpr int64_t kDay = 1709596800;  // 2024-03-05 00:00:00 UTC

// Each rule is named "r", which is the name the failure log line in FolderAndFlagActions is
// expected to quote. The condition and action records are shared pointers, so a case can clear
// either one to build a rule the editor never writes.
RuleStruct Rule(std::string op, Entries conds, Entries acts, bool disabled = false) {
  RuleStruct r;
  r.Name = "r";
  r.Disabled = disabled;
  r.Condition = std::make_shared<RuleConditionStruct>(RuleConditionStruct{op, std::move(conds)});
  r.Action = std::make_shared<RuleActionStruct>(RuleActionStruct{std::move(acts)});
  return r;
}

// Drops the trace so that only the error's own text is compared. A passing call gives an empty
// Error and so "", which lets cases compare against expected strings directly.
std::string Text(const Error& e) { return e ? commerr::UnTrace(e).Text() : ""; }

class IncomingRules : public ::testing::Test {
 protected:
  // The order matters: the domain's storage settings come first (mail root under the temporary
  // directory, special folder names, zero quotas), then the users. The queue directory is stored
  // before queue_->Open, and the server and display settings are set before the recipient's
  // mailbox is opened.
  IncomingRules() {
    EXPECT_FALSE(storage_->SetSettings(c, mbox::testing::kDomain,
                                       {{"MailDirRoot", e_.env.dir() + "/mail"},
                                        {"dfArchive", "Archive"},
                                        {"dfDrafts", "Drafts"},
                                        {"dfJunk", "Junk"},
                                        {"dfSent", "Sent"},
                                        {"dfTrash", "Trash"},
                                        {"smart_host", ""},
                                        {"DefaultUserQuota", "0"},
                                        {"TrashAdditionalQuota", "0"},
                                        {"QuotaNotifyThreshold", "90"}}));
    // A second local mailbox; ForwardingAndReplies uses it as a copy_to target and as a known
    // local redirect target.
    e_.User("alice@example.test", 0);
    EXPECT_FALSE(e_.env.db().SetString(
        c, plugins::modules::smtpqueue::sqlitefiles::Root() + "|SMTPQueueDir",
        e_.env.dir() + "/queue"));
    EXPECT_FALSE(queue_->Open(c));
    // Rule actions that forward or reply queue into this store, and NewQueued and QueuedBytes read
    // it back from here.
    e_.env.cv->Queue = queue_;
    const auto& s = e_.env.settings();
    EXPECT_FALSE(s.Srv->ServerName.Set(c, "mx.example.test"));
    // The display name of INBOX, which the "inbox display name" case expects to see in the journal
    // line.
    EXPECT_FALSE(s.Web->InboxCn.Set(c, "Входящие"));
    // The header that spam_score conditions read; the end of Conditions sets it to "" to show that
    // every message then scores 0.
    EXPECT_FALSE(s.SpamAV->SpamScoreMimeHeader.Set(c, "X-Spam-Score"));
    box_ = e_.Open();
    // The one user folder the folder and copy actions can move into; any other name, such as
    // "Nope", is unknown.
    EXPECT_FALSE(box_->AddFolder(c, "INBOX.Work"));
  }
  ~IncomingRules() override {
    // Restores the system clock so that a fixed clock from a Conditions case cannot leak into
    // later tests.
    SetClock(nullptr);
    if (box_) box_->Close(c);
    (void)queue_->Close(c);
  }

  DeliveryItem Item(std::string body) {
    DeliveryItem item;
    item.MID = "m1";
    item.Sender = "alice@remote.test";
    item.Rcpt = "bob@example.test";
    item.Body = std::move(body);
    return item;
  }
  // Both passes as local delivery runs them.
  Result<DeliveryState> Run(const std::vector<RuleStruct>& global,
                            const std::vector<RuleStruct>& user, const DeliveryItem& item) {
    // The passes read both lists from storage on every delivery, so the lists are saved first
    // instead of being handed over. The global pass's state then feeds the mailbox pass, and a
    // global failure returns before the mailbox rules are run.
    ms::RuleList g;
    for (const auto& r : global) g.push_back(std::make_shared<RuleStruct>(r));
    EXPECT_FALSE(ms::SaveGlobalRules(c, "example.test", g));
    EXPECT_FALSE(box_->SaveRules(c, user));
    auto st = GlobalRulesProcess(c, "example.test", item);
    if (!st) return st;
    return Process(c, *box_, item, *st);
  }
  // The entries queued since the last call, by recipient.
  std::vector<QueueItem> NewQueued() {
    auto items = queue_->GetQueueItems(c);
    EXPECT_TRUE(items);
    std::vector<QueueItem> out;
    for (auto& q : items ? *items : std::vector<QueueItem>{})
      if (seen_.insert(q.QId).second) out.push_back(q);
    std::sort(out.begin(), out.end(),
              [](const QueueItem& a, const QueueItem& b) { return a.RcptEmail < b.RcptEmail; });
    return out;
  }
  std::string QueuedBytes(const QueueItem& q) {
    // Reads one entry's stored message in full. A failed open or read gives "", so later find
    // assertions fail instead of crashing.
    auto rw = queue_->GetQueueItemReaderWriter(c, q.QId);
    EXPECT_TRUE(rw);
    if (!rw) return "";
    auto all = (*rw)->ReadAll();
    (void)(*rw)->Close();
    return all ? *all : "";
  }

  // Members initialise in declaration order: storage_ must exist before e_ takes it, and c refers
  // into e_, so both must come in this order.
  std::shared_ptr<MailstoragePlugin> storage_ = plugins::modules::mailstorage::maildir::New();
  mbox::testing::EngineEnv e_{"maildirStorage", storage_};
  const ctx::Context& c = e_.c;
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue_ =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  std::unique_ptr<mbox::MBox> box_;
  std::set<std::string> seen_;
};

// The delivery header lines, then the stored message; padded with body text to size bytes.
std::string Fixture(size_t size = 0, std::string extra = "X-Spam-Score: 5.9 (*****)\r\n") {
  // The first three header lines are the delivery lines. Forwarding is expected to drop
  // Return-Path and Envelope-to and to keep Delivery-date. Passing "" as extra gives a message
  // without any score field.
  std::string m =
      "Return-Path: <alice@remote.test>\r\n"
      "Envelope-to: bob@example.test\r\n"
      "Delivery-date: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
      "Message-ID: <fixture@remote.test>\r\n"
      "From: Alice <alice@remote.test>\r\n"
      "To: bob@example.test\r\n"
      "Cc: carol@example.test\r\n"
      // "Квартальный ОТЧЁТ"
      "Subject: =?utf-8?b?0JrQstCw0YDRgtCw0LvRjNC90YvQuSDQntCi0KfQgdCi?=\r\n" +
      extra + "\r\nThe quarterly report, attached.\r\n";
  // The padding goes in before the final CRLF, so the message keeps its ending and grows to
  // exactly size bytes. A message already that long is left as it is. Fixture(10240) is therefore
  // 10240 bytes, where "> 10k" fails and "= 10240" holds.
  if (m.size() < size) m.insert(m.size() - 2, std::string(size - m.size(), 'x'));
  return m;
}

TEST_F(IncomingRules, Conditions) {
  // The date tests must not depend on the server's zone.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  struct Case {
    const char* name;
    RuleStruct rule;
    std::string body;
    int64_t now;
    bool match;
    // When err is null the pass must succeed, and match says whether the rule's lone action ran.
    const char* err;  // the pass's error, when it fails
  };
  // A single mark_as_seen action, so a match shows up as AddFlags being exactly {"\\Seen"}.
  auto one = [](Entries conds, std::string op = "and") {
    return Rule(std::move(op), std::move(conds), {{"mark_as_seen"}});
  };
  const std::string msg = Fixture();
  // These cases fix the rule semantics. An empty "and" matches and an empty "or" does not, and the
  // combination word ignores case. Text compares ignore case: "=" means contains, "==" equal, "^"
  // starts with, "$" ends with, "!" does not contain, "!=" not equal. Size units k and m multiply
  // by 1024, and only >, < and = are accepted. A score is cut toward zero (5.9 reads as 5, -2.5 as
  // -2); the first number of the last field is used, and a field without a number never matches.
  // Body conditions match whole words, with "*" as a word prefix and commas separating words. A
  // disabled rule is never checked.
  std::vector<Case> cases = {
      {"empty and", one({}), msg, kDay, true, nullptr},
      {"empty or", one({}, "OR"), msg, kDay, false, nullptr},
      {"all", one({{"ALL", "extra"}}), msg, kDay, true, nullptr},
      {"from contains", one({{"from", "=", "ALICE@"}}), msg, kDay, true, nullptr},
      {"from equal", one({{"from", "==", "alice@remote.test"}}), msg, kDay, true, nullptr},
      {"to ends", one({{"to", "$", "@example.test"}}), msg, kDay, true, nullptr},
      {"to not equal", one({{"to", "!=", "bob@example.test"}}), msg, kDay, false, nullptr},
      {"encoded subject", one({{"header", "subject", "=", "отчёт"}}), msg, kDay, true, nullptr},
      {"subject starts", one({{"header", "Subject", "^", "квартальный"}}), msg, kDay, true, nullptr},
      {"cc equal", one({{"header", "CC", "==", "carol@example.test"}}), msg, kDay, true, nullptr},
      {"not contains, no field", one({{"header", "Subject", "!", "x"}}),
       "From: a@b.test\r\n\r\nb\r\n", kDay, true, nullptr},
      {"not equal holds", one({{"header", "To", "!=", "bob@example.test"}}), msg, kDay, false,
       nullptr},
      {"or of false and true", one({{"to", "=", "zzz"}, {"from", "^", "alice"}}, "or"), msg, kDay,
       true, nullptr},
      {"and of true and false", one({{"to", "=", "bob"}, {"from", "^", "zzz"}}), msg, kDay, false,
       nullptr},
      {"size 10240 not > 10k", one({{"size", ">", "10k"}}), Fixture(10240), kDay, false, nullptr},
      {"size 10241 > 10k", one({{"size", ">", "10K"}}), Fixture(10241), kDay, true, nullptr},
      {"size exact", one({{"size", "=", "10240"}}), Fixture(10240), kDay, true, nullptr},
      {"size < 1M", one({{"size", "<", "1m"}}), msg, kDay, true, nullptr},
      {"date start", one({{"date", "=", "2024-03-05"}}), msg, kDay, true, nullptr},
      {"date end", one({{"date", "=", "2024-03- 5"}}), msg, kDay + 86399, true, nullptr},
      {"date after", one({{"date", "=", "2024-03-5"}}), msg, kDay + 86400, false, nullptr},
      {"date before", one({{"date", ">=", "2024-03-05"}}), msg, kDay - 1, false, nullptr},
      {"date until", one({{"date", "<=", "2024-03-04"}}), msg, kDay - 1, true, nullptr},
      {"body phrase", one({{"body", "=", "Quarterly Report"}}), msg, kDay, true, nullptr},
      {"body absent", one({{"body", "!", "invoice"}}), msg, kDay, true, nullptr},
      {"body by words", one({{"body", "=", "report*, attach*"}}), msg, kDay, true, nullptr},
      {"body not a word", one({{"body", "=", "port"}}), msg, kDay, false, nullptr},
      {"body in no part", one({{"body", "!", "quarterly"}}), msg, kDay, false, nullptr},
      {"spam 5.9 is 5", one({{"spam_score", "=", "5"}}), msg, kDay, true, nullptr},
      {"spam 5.9 below 6", one({{"spam_score", ">=", "6"}}), msg, kDay, false, nullptr},
      {"spam -2.5 is -2", one({{"spam_score", "=", "-2"}}), Fixture(0, "X-Spam-Score: -2.5\r\n"),
       kDay, true, nullptr},
      {"spam without field is 0", one({{"spam_score", "<=", "0"}}), Fixture(0, ""), kDay, true,
       nullptr},
      {"spam first number", one({{"spam_score", "=", "4"}}),
       Fixture(0, "X-Spam-Score: 4.2 / 5.0\r\n"), kDay, true, nullptr},
      {"spam last field", one({{"spam_score", "=", "7"}}),
       Fixture(0, "X-Spam-Score: 1\r\nX-Spam-Score: score=7.3\r\n"), kDay, true, nullptr},
      {"spam no number", one({{"spam_score", "<=", "100"}}),
       Fixture(0, "X-Spam-Score: (*****)\r\n"), kDay, false, nullptr},
      {"disabled bad rule", Rule("and", {{"header", "Reply-To", "=", "x"}}, {{"stop"}}, true), msg,
       kDay, false, nullptr},
      {"header Reply-To", one({{"header", "Reply-To", "=", "x"}}), msg, kDay, false,
       "unknown condition"},
      {"unknown keyword", one({{"subject", "=", "x"}}), msg, kDay, false, "unknown condition"},
      {"unknown operator", one({{"from", "~", "x"}}), msg, kDay, false,
       "unknown compare operator"},
      {"size operator", one({{"size", ">=", "1"}}), msg, kDay, false, "unknown compare operator"},
      {"date one value", one({{"date", "="}}), msg, kDay, false, "no arguments"},
      {"spam three values", one({{"spam_score", "=", "1", "2"}}), msg, kDay, false, "no arguments"},
      {"header short", one({{"header", "Subject", "="}}), msg, kDay, false, "no arguments"},
      {"from short", one({{"from", "="}}), msg, kDay, false, "no arguments"},
      {"size unreadable", one({{"size", ">", "10x"}}), msg, kDay, false,
       "invalid number \"10x\""},
      {"size empty", one({{"size", ">", ""}}), msg, kDay, false, "invalid number \"\""},
      {"date unreadable", one({{"date", "=", "2024-02-30"}}), msg, kDay, false,
       "invalid date \"2024-02-30\""},
      {"unknown combination", one({}, "xor"), msg, kDay, false, "unknown condition combination"},
      {"no condition record", [] {
         // Clearing Condition after building leaves a rule with no condition record at all, which
         // must fail the pass with "rule has no condition".
         RuleStruct r = Rule("and", {}, {{"stop"}});
         r.Condition = nullptr;
         return r;
       }(),
       msg, kDay, false, "rule has no condition"},
      {"no action record", [] {
         // Here Action is cleared instead, so the pass must fail with "rule has no action".
         RuleStruct r = Rule("and", {}, {});
         r.Action = nullptr;
         return r;
       }(),
       msg, kDay, false, "rule has no action"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case runs with its own fixed clock; the fixture's destructor restores the system clock.
    SetClock([now = tc.now] { return now; });
    // Each case runs as the only global rule with an empty mailbox list.
    auto st = Run({tc.rule}, {}, Item(tc.body));
    if (tc.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(Text(st.error()), tc.err);
      continue;
    }
    ASSERT_TRUE(st) << Text(st.error());
    EXPECT_EQ(st->AddFlags == std::vector<std::string>{"\\Seen"}, tc.match);
  }
  // TZ is removed and tzset is run again, so later code in this process uses the default zone.
  unsetenv("TZ");
  tzset();
  // An empty name of the score field: every message scores 0.
  EXPECT_FALSE(e_.env.settings().SpamAV->SpamScoreMimeHeader.Set(c, ""));
  auto st = Run({Rule("and", {{"spam_score", ">=", "5"}}, {{"mark_as_seen"}})}, {}, Item(msg));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->AddFlags.empty());
}

// The text parts are decoded once per pass, however many body conditions ask: a part that
// does not decode is reported once.
TEST_F(IncomingRules, BodyConditionsDecodeTheMessageOnce) {
  // The text part names a charset that does not exist, so it cannot be decoded. All three "!"
  // conditions still hold, and the rule matches.
  const std::string body =
      "From: alice@remote.test\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n"
      "\r\nquarterly report\r\n";
  journal::ScopedCapture cap;
  auto st = Run({},
                {Rule("and", {{"body", "!", "a"}, {"body", "!", "b"}, {"body", "!", "c"}},
                      {{"mark_as_seen"}})},
                Item(body));
  ASSERT_TRUE(st) << Text(st.error());
  EXPECT_EQ(st->AddFlags, std::vector<std::string>{"\\Seen"});
  auto entries = cap.sink().Entries();
  // The three body conditions together must leave exactly one decoding failure line in the
  // journal.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) {
                            return e.message.find("GetDecodedText failed") != std::string::npos;
                          }),
            1);
}

TEST_F(IncomingRules, FolderAndFlagActions) {
  struct Case {
    // An empty dest marks a case whose pass must fail. lines holds the expected rules journal
    // lines in order.
    const char* name;
    std::vector<RuleStruct> global, user;
    std::string dest;
    std::vector<std::string> copies, flags;
    bool store;
    std::vector<std::string> lines;  // the journal lines of the rules
  };
  const std::string sent = "Sent";
  // A global rule cannot choose the user folder INBOX.Work but can choose a special-use folder,
  // with its quotes and trailing dot removed. A mailbox rule accepts the action keyword in any
  // case and has its dots and inbox part normalised, but its quotes are kept, so a quoted name is
  // unknown and ignored. A copy to the target folder, and a second copy differing only in case,
  // are dropped. A repeated flag is added once. After reject, a later to_folder still applies
  // while Store stays false. Stop logs first and lets the rest of its own rule run, but no later
  // rule. A disabled stop has no effect. A redirect to one's own address does nothing.
  std::vector<Case> cases = {
      {"missing folder", {}, {Rule("and", {}, {{"to_folder", "Nope"}})}, "INBOX", {}, {}, true, {}},
      {"global rule, user folder", {Rule("and", {}, {{"to_folder", "INBOX.Work"}})}, {}, "INBOX",
       {}, {}, true, {}},
      {"global rule, special-use folder quoted", {Rule("and", {}, {{"to_folder", "\"Junk.\""}})},
       {}, "Junk", {}, {}, true,
       {"[Global rules process MID=m1] (bob@example.test) Destination folder changed to \"Junk\"."}},
      {"user rule, normalised name", {}, {Rule("and", {}, {{"TO_FOLDER", ".inbox.Work."}})},
       "INBOX.Work", {}, {}, true,
       {"[Rules process MID=m1] (bob@example.test) Destination folder changed to \"INBOX.Work\"."}},
      {"user rule, quotes stay", {}, {Rule("and", {}, {{"to_folder", "\"INBOX.Work\""}})}, "INBOX",
       {}, {}, true, {}},
      {"copies once, not the target", {},
       {Rule("and", {}, {{"copy_to_folder", "INBOX"}, {"copy_to_folder", "INBOX.Work"},
                         {"copy_to_folder", "inbox.Work"}})},
       "INBOX", {"INBOX.Work"}, {}, true,
       {"[Rules process MID=m1] (bob@example.test) Copy message to folder \"INBOX.Work\"."}},
      {"inbox display name", {}, {Rule("and", {}, {{"to_folder", "inbox"}})}, "INBOX", {}, {}, true,
       {"[Rules process MID=m1] (bob@example.test) Destination folder changed to \"Входящие\"."}},
      {"seen twice", {}, {Rule("and", {}, {{"mark_as_seen"}, {"mark_as_seen"}, {"mark_as_flagged"}})},
       "INBOX", {}, {"\\Seen", "\\Flagged"}, true,
       {"[Rules process MID=m1] (bob@example.test) Mark message as seen.",
        "[Rules process MID=m1] (bob@example.test) Mark message as flagged."}},
      {"reject then to_folder", {}, {Rule("and", {}, {{"reject"}, {"to_folder", "INBOX.Work"}})},
       "INBOX.Work", {}, {}, false,
       {"[Rules process MID=m1] (bob@example.test) Message rejected.",
        "[Rules process MID=m1] (bob@example.test) Destination folder changed to \"INBOX.Work\"."}},
      {"stop ends the rules", {},
       {Rule("and", {}, {{"stop"}, {"mark_as_seen"}}), Rule("and", {}, {{"mark_as_flagged"}})},
       "INBOX", {}, {"\\Seen"}, true,
       {"[Rules process MID=m1] (bob@example.test) Process rules finished.",
        "[Rules process MID=m1] (bob@example.test) Mark message as seen."}},
      {"disabled stop", {Rule("and", {}, {{"stop"}}, true)},
       {Rule("and", {}, {{"mark_as_flagged"}})}, "INBOX", {}, {"\\Flagged"}, true,
       {"[Rules process MID=m1] (bob@example.test) Mark message as flagged."}},
      {"redirect to own address", {},
       {Rule("and", {}, {{"redirect_to", "BOB@Example.TEST"}, {"copy_to", "bob@example.test"}})},
       "INBOX", {}, {}, true, {}},
      {"action without value", {}, {Rule("and", {}, {{"to_folder"}})}, "", {}, {}, true, {}},
      {"unknown action", {}, {Rule("and", {}, {{"move", "x"}})}, "", {}, {}, true, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    journal::ScopedCapture cap;
    auto item = Item("Subject: x\r\n\r\nbody\r\n");
    auto st = Run(tc.global, tc.user, item);
    if (tc.dest.empty()) {  // a rule the editor never writes fails the pass, named in the log
      EXPECT_FALSE(st);
      // The failure line names the list, the rule's position and its name "r".
      EXPECT_TRUE(cap.sink().HasSubstr("user incoming rule 0 (\"r\") of bob@example.test: "));
      continue;
    }
    ASSERT_TRUE(st) << Text(st.error());
    EXPECT_EQ(st->DestDir, tc.dest);
    EXPECT_EQ(st->CopyToDir, tc.copies);
    EXPECT_EQ(st->AddFlags, tc.flags);
    EXPECT_EQ(st->Store, tc.store);
    std::vector<std::string> lines;
    for (const auto& e : cap.sink().Entries())
      if (e.message.find("ules process") != std::string::npos) lines.push_back(e.message);
    EXPECT_EQ(lines, tc.lines);
    for (const auto& e : cap.sink().Entries())
      if (e.message.find("ules process") != std::string::npos) {
        // Every rules line is logged at priority 6, whereas the failed redirect in
        // ForwardingAndReplies is at 4.
        EXPECT_EQ(e.priority, 6);
      }
  }

  // The state reaches the mailbox engine: target and copy, both with the flags.
  auto item = Item("Subject: x\r\n\r\nbody\r\n");
  auto st = Run({}, {Rule("and", {}, {{"to_folder", "INBOX.Work"}, {"copy_to_folder", "Sent"},
                                      {"mark_as_seen"}})},
                item);
  ASSERT_TRUE(st);
  // The rule state replaces INBOX as the target, so the message lands in INBOX.Work and in Sent,
  // seen in both, and INBOX stays empty.
  ASSERT_FALSE(box_->Deliver(c, item, *st));
  for (const char* f : {"INBOX.Work", "Sent"}) {
    auto info = box_->FolderStatus(c, f, {"MESSAGES", "UNSEEN"});
    ASSERT_TRUE(info) << f;
    EXPECT_EQ(info->Exists, 1u) << f;
    EXPECT_EQ(info->Unseen, 0u) << f;
  }
  EXPECT_EQ(box_->FolderStatus(c, "INBOX", {"MESSAGES"})->Exists, 0u);
}

TEST_F(IncomingRules, ForwardingAndReplies) {
  journal::ScopedCapture cap;
  // One rule redirects to a foreign address and copies to a local mailbox.
  auto st = Run({}, {Rule("and", {}, {{"redirect_to", "Far@Remote.test"},
                                      {"copy_to", "alice@example.test"}, {"mark_as_seen"}})},
                Item(Fixture()));
  ASSERT_TRUE(st) << Text(st.error());
  // A redirect turns off storing and stops the rules, while the flags from the same rule are still
  // reported in the state.
  EXPECT_FALSE(st->Store);
  EXPECT_TRUE(st->Redirected);
  EXPECT_TRUE(st->StopProcess);
  EXPECT_EQ(st->AddFlags, std::vector<std::string>{"\\Seen"});
  auto queued = NewQueued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].RcptEmail, "alice@example.test");
  // The queued recipient is lower-cased, while the journal line keeps the address as written in
  // the rule.
  EXPECT_EQ(queued[1].RcptEmail, "far@remote.test");
  // Each queued copy gets its own new Message-ID, which the journal lines then report.
  EXPECT_NE(queued[0].MessageId, queued[1].MessageId);
  for (const auto& q : queued) {
    // The envelope sender of each copy is the mailbox that forwarded it, not the original sender.
    EXPECT_EQ(q.SenderEmail, "bob@example.test");
    std::string bytes = QueuedBytes(q);
    EXPECT_NE(bytes.find("Message-ID: <fixture@remote.test>"), std::string::npos);
    EXPECT_NE(bytes.find("Delivery-date:"), std::string::npos);
    // The copies keep the original Message-ID and Delivery-date headers but lose the two delivery
    // lines Return-Path and Envelope-to.
    EXPECT_EQ(bytes.find("Return-Path:"), std::string::npos);
    EXPECT_EQ(bytes.find("Envelope-to:"), std::string::npos);
  }
  EXPECT_TRUE(cap.sink().Has(6, "[Rules process MID=m1] (bob@example.test) Message redirected to "
                                "Far@Remote.test. New Meesage-ID: " + queued[1].MessageId));
  EXPECT_TRUE(cap.sink().Has(6, "[Rules process MID=m1] (bob@example.test) Message copy "
                                "alice@example.test queued. New Meesage-ID: " +
                                    queued[0].MessageId));

  // An unknown local target is skipped with a line: the mailbox keeps its mail.
  st = Run({Rule("and", {}, {{"redirect_to", "nobody@example.test"}})}, {}, Item(Fixture()));
  ASSERT_TRUE(st) << Text(st.error());
  EXPECT_TRUE(st->Store);
  EXPECT_FALSE(st->Redirected);
  EXPECT_TRUE(NewQueued().empty());
  EXPECT_TRUE(cap.sink().Has(4, "[Rules process MID=m1] (bob@example.test) Message redirect to "
                                "nobody@example.test failed."));
  // A user database that cannot answer fails the attempt, to be retried: neither stored
  // in place of the redirect nor forwarded.
  e_.udb->fail = osteltypes::testing::ErrFakeFailure;
  st = Run({Rule("and", {}, {{"redirect_to", "alice@example.test"}})}, {}, Item(Fixture()));
  e_.udb->fail = {};
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "fake plugin failure");
  EXPECT_TRUE(NewQueued().empty());
  // A target without "@" fails the pass with "invalid email" instead of being skipped.
  st = Run({}, {Rule("and", {}, {{"copy_to", "no-at-sign"}})}, Item(Fixture()));
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "invalid email");

  // Replies: one to an ordinary message, none to list or automatic mail or to the system.
  struct Case {
    const char* name;
    std::string sender;
    std::string header;
    const char* subject;  // of the reply; null: no reply
  } cases[] = {
      {"plain", "alice@remote.test", "Subject: \"Hello\"\r\n", "Re: Hello"},
      {"Re: kept", "alice@remote.test", "Subject: Re: status\r\n", "Re: status"},
      {"RE: is no Re:", "alice@remote.test", "Subject: RE: status\r\n", "Re: RE: status"},
      {"auto-submitted no", "alice@remote.test", "Auto-Submitted: no\r\nSubject: s\r\n", "Re: s"},
      {"list mail", "alice@remote.test", "List-Id: <l.remote.test>\r\nSubject: s\r\n", nullptr},
      {"bulk", "alice@remote.test", "Precedence: Bulk\r\nSubject: s\r\n", nullptr},
      {"auto-replied", "alice@remote.test", "Auto-Submitted: auto-replied\r\nSubject: s\r\n",
       nullptr},
      {"null sender", "", "Subject: s\r\n", nullptr},
      {"internal sender", "MAILER-DAEMON@ostel.invalid", "Subject: s\r\n", nullptr},
      {"delivery daemon", "delivery-daemon@example.test", "Subject: s\r\n", nullptr},
      {"own address", "Bob@example.test", "Subject: s\r\n", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto item = Item(tc.header + "\r\nbody\r\n");
    item.Sender = tc.sender;
    st = Run({}, {Rule("and", {}, {{"reply_msg", "Away until Monday"}})}, item);
    ASSERT_TRUE(st) << Text(st.error());
    // A reply never replaces storing: Store stays true in every case.
    EXPECT_TRUE(st->Store);
    auto replies = NewQueued();
    if (!tc.subject) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].SenderEmail, "bob@example.test");
    EXPECT_EQ(replies[0].RcptEmail, tc.sender);
    std::string bytes = QueuedBytes(replies[0]);
    EXPECT_NE(bytes.find(std::string("\r\nSubject: ") + tc.subject + "\r\n"), std::string::npos);
    // The reply ends its header with these two lines just before the blank line, and carries no
    // In-Reply-To.
    EXPECT_NE(bytes.find("\r\nAuto-Submitted: auto-replied\r\nX-Ostel-Reply-Msg: true\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(bytes.find("In-Reply-To"), std::string::npos);
  }
}

TEST_F(IncomingRules, GlobalStopLeavesTheMailboxRulesUnread) {
  // Mailbox rules that cannot be read: only a pass that reads them fails.
  std::string file = e_.env.dir() + "/mail/example.test/bob/ostel_rules.json";
  ASSERT_FALSE(box_->SaveRules(c, {}));
  ASSERT_TRUE(std::filesystem::exists(file));
  auto item = Item("Subject: x\r\n\r\nbody\r\n");
  // The global rule stops the rules and still marks the message seen through its own later action.
  ms::RuleList g{std::make_shared<RuleStruct>(Rule("and", {}, {{"stop"}, {"mark_as_seen"}}))};
  ASSERT_FALSE(ms::SaveGlobalRules(c, "example.test", g));
  std::ofstream(file) << "{broken";
  auto st = GlobalRulesProcess(c, "example.test", item);
  ASSERT_TRUE(st);
  // StopProcess from the global pass makes Process return the state as it is without reading the
  // broken file, so the Seen flag comes back from the global rule.
  auto user = Process(c, *box_, item, *st);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->AddFlags, std::vector<std::string>{"\\Seen"});
  // With StopProcess cleared, Process has to read the broken file, and the pass fails.
  st->StopProcess = false;
  EXPECT_FALSE(Process(c, *box_, item, *st));
}

TEST_F(IncomingRules, StorageOperations) {
  auto named = [](const char* name) {
    RuleStruct r = Rule("and", {}, {{"stop"}});
    r.Name = name;
    return r;
  };
  struct List {
    const char* name;
    std::function<Result<RuleStruct>(int64_t)> get;
    std::function<Error(RuleStruct)> add;
    std::function<Error(RuleStruct, int64_t)> update;
    std::function<Error(int64_t)> remove;
    std::function<std::vector<std::string>()> names;
  };
  auto& box = *box_;
  // Both lists go through the same steps, each with its own get, add, update and remove, plus a
  // reader of the stored names in order.
  std::vector<List> lists = {
      {"global", [&](int64_t i) { return GetGlobalRule(c, "example.test", i); },
       [&](RuleStruct r) { return AddGlobalRule(c, "example.test", std::move(r)); },
       [&](RuleStruct r, int64_t i) { return UpdateGlobalRule(c, "example.test", std::move(r), i); },
       [&](int64_t i) { return RemoveGlobalRule(c, "example.test", i); },
       [&] {
         std::vector<std::string> out;
         auto rules = ms::GetParsedGlobalRules(c, "example.test");
         for (auto& r : *rules) out.push_back(r->Name);
         return out;
       }},
      {"mailbox", [&](int64_t i) { return GetRule(c, box, i); },
       [&](RuleStruct r) { return AddRule(c, box, std::move(r)); },
       [&](RuleStruct r, int64_t i) { return UpdateRule(c, box, std::move(r), i); },
       [&](int64_t i) { return RemoveRule(c, box, i); },
       [&] {
         std::vector<std::string> out;
         auto rules = box.GetParsedRules(c);
         for (auto& r : *rules) out.push_back(r.Name);
         return out;
       }},
  };
  using Names = std::vector<std::string>;
  for (auto& l : lists) {
    SCOPED_TRACE(l.name);
    ASSERT_FALSE(l.add(named("a")));
    EXPECT_EQ(l.names(), Names{"a"});
    ASSERT_FALSE(l.add(named("b")));
    ASSERT_FALSE(l.add(named("c")));
    // Both -1 and 3 are outside a three-rule list. Each call must fail without writing, as the
    // unchanged names checked next show.
    for (int64_t bad : {-1, 3}) {
      EXPECT_EQ(Text(l.get(bad).error()), "no rule with this index");
      EXPECT_EQ(Text(l.update(named("x"), bad)), "no rule with this index");
      EXPECT_EQ(Text(l.remove(bad)), "no rule with this index");
    }
    EXPECT_EQ(l.names(), (Names{"a", "b", "c"}));
    EXPECT_EQ(l.get(2)->Name, "c");
    // Updating position 1 replaces "b" with "B". Removing position 0 then drops "a", and the later
    // rules move down: B, c.
    ASSERT_FALSE(l.update(named("B"), 1));
    ASSERT_FALSE(l.remove(0));
    EXPECT_EQ(l.names(), (Names{"B", "c"}));
  }

  // Changes made at once are all kept: each holds the list from its read to its write.
  std::vector<std::thread> writers;
  // Four writers each add five rules to the global list, which already holds two. That makes 2 +
  // 20 = 22 rules, unless an add read the list before another's write and so lost it.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(AddGlobalRule(c, "example.test", named("n")));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(lists[0].names().size(), 22u);

  // A list in the older header form is read converted and stored converted.
  std::string file = e_.env.dir() + "/mail/example.test/ostel_rules.json";
  // An older header form: only the exact-case "From" header becomes the "from" keyword, while
  // "FROM" stays a header condition.
  std::ofstream(file) << R"([{"Name":"old","Disabled":false,"Condition":{"Op":"and",
      "Conditions":[["header","From","=","x@"],["header","FROM","=","y@"]]},
      "Action":{"Actions":[["stop"]]}}])";
  // Reading through GetGlobalRule also saves the converted list, which the file checks below find
  // on disk.
  auto r = GetGlobalRule(c, "example.test", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Condition->Conditions,
            (Entries{{"from", "=", "x@"}, {"header", "FROM", "=", "y@"}}));
  std::ifstream in(file);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"from\""), std::string::npos);
  EXPECT_EQ(saved.find("\"From\""), std::string::npos);
}

}  // namespace
}  // namespace mailengine::rules
