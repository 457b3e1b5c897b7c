// APPEND, COPY, SEARCH, FETCH, STORE and EXPUNGE through the engine over the in-memory
// storage.
#include <gtest/gtest.h>

#include <deque>

#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/mbox/testing/mem_storage.h"

namespace mailengine::mbox {
namespace {

using namespace osteltypes;
using testing::EngineEnv;
using testing::MemStorage;

// The client side of APPEND: the bytes it will send, and what the engine did with them.
class ScriptedClient final : public AppendChannel {
 public:
  // data is what ReadSize serves, in order, as the literal bytes.
  explicit ScriptedClient(std::string data, std::string tail = "")
      : data_(std::move(data)), tail_(std::move(tail)) {}
  // Records each line and never fails. An empty sent list shows a refusal came before the
  // continuation.
  Error SendLine(std::string_view text) override {
    sent.emplace_back(text);
    return {};
  }
  Result<std::string> ReadSize(size_t n) override {
    reads.push_back(n);
    // fail_after_reads of 1 lets the first read through and fails the second. The default of -1
    // never fails.
    if (fail_after_reads >= 0 && static_cast<int>(reads.size()) > fail_after_reads)
      return commerr::Err(ErrUnexpectedEOF);
    std::string piece = data_.substr(pos_, n);
    pos_ += n;
    return piece;
  }
  // Counts the reads of the line after the literal; a true result makes AppendMessage treat it as
  // over-long.
  Result<bool> ReadLine() override {
    ++lines;
    return tail_too_long;
  }
  std::vector<std::string> sent;
  std::vector<size_t> reads;
  int lines = 0;
  int fail_after_reads = -1;
  bool tail_too_long = false;

 private:
  std::string data_;
  std::string tail_;
  size_t pos_ = 0;
};

class MessagesTest : public testing::MemEngineTest {
 protected:
  // Work and Trash exist before the session opens, and Trash carries the Trash role.
  MessagesTest() {
    box_->Add("Work");
    box_->Add("Trash");
    box_->roles = {{"Trash", "Trash"}};
    Open();
  }
};

TEST(AppendDate, RfcFormsOnly) {
  struct Case {
    const char* text;
    // Expected values are UTC. " 5-Feb-2024 09:03:04 +0100" is 08:03:04 UTC: 1707091200 for that
    // midnight plus 28984 gives 1707120184.
    int64_t want;  // seconds since the epoch; -1: refused
  } cases[] = {
      {" 5-Feb-2024 09:03:04 +0100", 1707120184},
      {"05-feb-2024 9:03:04 -0030", 1707125584},
      {"29-Feb-2024 00:00:00 +0000", 1709164800},
      {"29-Feb-2023 00:00:00 +0000", -1},
      {"31-Apr-2024 00:00:00 +0000", -1},
      {"5-02-2024 09:03:04 +0100", -1},
      {"5-Feb-2024 09:03:04", -1},
      {"5-Feb-2024 09:03:04 +0100 ", -1},
      {"5-Feb-24 09:03:04 +0100", -1},
      {"5-Feb-2024 09:3:04 +0100", -1},
      {"5-Feb-2024 24:00:00 +0100", -1},
      {"5-Feb-4048 09:03:04 +0100", -1},
      {"", -1},
  };
  // Refused forms include a missing zone, a trailing space, a two-digit year, a one-digit minute,
  // hour 24, 29-Feb of a non-leap year and year 4048. A leading space before a one-digit day, a
  // lowercase month and a one-digit hour are accepted.
  for (const auto& tc : cases) {
    auto t = ParseImapDateTime(tc.text);
    if (tc.want < 0) {
      EXPECT_FALSE(t) << tc.text;
      continue;
    }
    ASSERT_TRUE(t) << tc.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
              tc.want)
        << tc.text;
  }
}

TEST_F(MessagesTest, AppendReadsTheLiteralInPiecesAfterTheContinuation) {
  std::string msg(70000, 'm');
  ScriptedClient client(msg);
  auto r = m_->AppendMessage(c_, "work", " \\Seen  \\Flagged ", "5-Feb-2024 09:03:04 +0100",
                             "70000", client);
  // Refused before the continuation: nothing is sent to the client.
  EXPECT_TRUE(Is(r.error(), ErrImapMailboxNameDoesNotExists));  // names are case-exact
  EXPECT_TRUE(client.sent.empty());

  r = m_->AppendMessage(c_, "Work", " \\Seen  \\Flagged ", "5-Feb-2024 09:03:04 +0100", "70000",
                        client);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());  // not the selected folder
  EXPECT_EQ(client.sent, (std::vector<std::string>{"+ Ready for literal data"}));
  // 70000 bytes arrive in two full pieces and a 4464-byte rest, followed by one read of the line
  // after the literal.
  EXPECT_EQ(client.reads, (std::vector<size_t>{32768, 32768, 4464}));
  EXPECT_EQ(client.lines, 1);
  auto stored = box_->folders["Work"]->Msgs().at(0);
  EXPECT_EQ(stored.bytes, msg);
  EXPECT_EQ(stored.flags, (std::set<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(stored.date), 1707120184);

  // Size 0, no flags, into the selected INBOX: its fresh figures come back.
  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX", false));
  ScriptedClient empty("");
  // Lowercase inbox still reaches INBOX. Size 0 reads no literal bytes but still reads the line
  // after it.
  r = m_->AppendMessage(c_, "inbox", "", "", "0", empty);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Exists, 1u);
  EXPECT_TRUE(empty.reads.empty());
  EXPECT_EQ(empty.lines, 1);
  EXPECT_EQ(box_->inbox->Msgs().at(0).bytes, "");
  EXPECT_TRUE(box_->inbox->Msgs().at(0).flags.empty());
  // Only the selected folder stays open; the appended-to folder was released.
  EXPECT_EQ(box_->open_objects, 1);
}

TEST_F(MessagesTest, AppendRefusesBeforeTheContinuation) {
  constexpr int64_t MiB = 1024 * 1024;
  // A 1 MB quota with 1 MiB already in Work makes usage equal the quota for the case that sets
  // quota_mb to 1.
  e_.User("bob@example.test", 1);
  box_->Put("Work", std::string(MiB, 'x'));
  // The limit is set in megabytes: 2 gives 2097152 bytes, which the last case exceeds by one.
  ASSERT_FALSE(e_.env.settings().Srv->MsgSizeLimit.Set(c_, 2));
  struct Case {
    const char* name;
    const char* folder;
    const char* date;
    const char* size;
    int64_t quota_mb;
    Error want;
  } cases[] = {
      {"missing folder", "Nope", "", "10", 0, ErrImapMailboxNameDoesNotExists},
      {"shared name rule", "a/b", "", "10", 0, ErrImapMailboxInvalidName},
      {"usage equals quota", "Work", "", "10", 1, ErrImapUserQuotaExceeded},
      {"month number", "Work", "5-02-2024 09:03:04 +0100", "10", 0, ErrImapSyntaxError},
      {"no zone", "Work", "5-Feb-2024 09:03:04", "10", 0, ErrImapSyntaxError},
      {"size not a number", "Work", "", "1O", 0, ErrImapSyntaxError},
      {"negative size", "Work", "", "-1", 0, ErrImapSyntaxError},
      {"above the size limit", "Work", "", "2097153", 0, ErrMboxMessageTooBig},
  };
  // Every case must fail before any line is sent or any byte read.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    e_.User("bob@example.test", tc.quota_mb);
    ScriptedClient client("x");
    auto r = m_->AppendMessage(c_, tc.folder, "", tc.date, tc.size, client);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), tc.want)) << r.error().Text();
    EXPECT_TRUE(client.sent.empty());
    EXPECT_TRUE(client.reads.empty());
  }
  // At the limit itself the message is taken; a quota of 0 never refuses.
  ScriptedClient client(std::string(2 * MiB, 'y'));
  EXPECT_TRUE(m_->AppendMessage(c_, "Work", "", "", std::to_string(2 * MiB), client));
  EXPECT_EQ(box_->folders["Work"]->Msgs().size(), 2u);
  // A limit whose bytes overflow 64 bits refuses nothing.
  ASSERT_FALSE(e_.env.settings().Srv->MsgSizeLimit.Set(c_, int64_t{1} << 44));
  ScriptedClient small("z");
  // Even a 1-byte literal passes, so no overflowed limit is compared.
  EXPECT_TRUE(m_->AppendMessage(c_, "Work", "", "", "1", small));
}

TEST_F(MessagesTest, AppendDropsAnUnfinishedMessage) {
  ScriptedClient broken(std::string(70000, 'm'));
  // The first 32768-byte piece is read, and the second read fails; the partial message must not be
  // stored.
  broken.fail_after_reads = 1;
  EXPECT_TRUE(
      Is(m_->AppendMessage(c_, "Work", "", "", "70000", broken).error(), ErrImapSyntaxError));
  EXPECT_EQ(broken.reads.size(), 2u);
  ScriptedClient long_tail("abc");
  long_tail.tail_too_long = true;
  EXPECT_TRUE(
      Is(m_->AppendMessage(c_, "Work", "", "", "3", long_tail).error(), ErrImapSyntaxError));
  // AddMsg fails after the whole literal was read; the answer is ErrMboxNotStored.
  box_->fail["AddMsg"] = commerr::New("disk full");
  ScriptedClient ok("abc");
  EXPECT_TRUE(Is(m_->AppendMessage(c_, "Work", "", "", "3", ok).error(), ErrMboxNotStored));
  // The writer cannot be made, so the refusal comes before the continuation.
  box_->fail["GetReaderWriterForNewMessage"] = commerr::New("no space");
  ScriptedClient none("abc");
  EXPECT_TRUE(Is(m_->AppendMessage(c_, "Work", "", "", "3", none).error(), ErrImapMailboxOsError));
  EXPECT_TRUE(none.sent.empty());
  // None of the four failed APPENDs left a message behind.
  EXPECT_TRUE(box_->folders["Work"]->Msgs().empty());
}

TEST_F(MessagesTest, CopyChecksTargetAndQuota) {
  box_->Put("Work", "one");
  box_->Put("Work", "two");
  ASSERT_TRUE(m_->SelectFolder(c_, "Work", false));
  // Copying into the selected folder is refused before the set is read.
  EXPECT_TRUE(Is(m_->Copy(c_, "1:*", "Work", false), ErrImapMailboxSameFolder));
  EXPECT_TRUE(Is(m_->Copy(c_, "1", "Nope", false), ErrImapMailboxNameDoesNotExists));
  // Message 2 of Work ("two") lands in INBOX, reached by its lowercase name.
  ASSERT_FALSE(m_->Copy(c_, "2", "inbox", false));
  ASSERT_EQ(box_->inbox->Msgs().size(), 1u);
  EXPECT_EQ(box_->inbox->Msgs()[0].bytes, "two");
  // The storage decides with the quota figures the engine read.
  e_.User("bob@example.test", 1);
  box_->Put("INBOX", std::string(1024 * 1024, 'x'));
  // With 1 MiB in INBOX and a 1 MB quota, the storage refuses the copy.
  EXPECT_TRUE(Is(m_->Copy(c_, "1", "INBOX", false), ErrImapUserQuotaExceeded));
  // With trash_quota set on the storage, the same copy into Trash passes.
  st_->trash_quota = 5;
  EXPECT_FALSE(m_->Copy(c_, "1", "Trash", false));
  EXPECT_EQ(box_->open_objects, 2);  // INBOX and the selected folder
}

TEST_F(MessagesTest, SearchFetchStoreExpungeOnTheSelectedFolder) {
  box_->Put("INBOX", "Subject: \xF0\xD2\xC9\xD7\xC5\xD4\r\n\r\nПривет");
  box_->Put("INBOX", "Subject: other\r\n\r\nbody", {"\\Seen"});
  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX", false));
  auto* inbox = dynamic_cast<testing::MemFolder*>(m_->Selected().get());
  ASSERT_NE(inbox, nullptr);

  // The query is decoded from its charset before the storage sees it.
  for (const char* cs : {"KOI8-R", " koi8-r ", "\"KOI8-R\""}) {
    auto s = m_->Search(c_, cs, "TEXT \xF0\xD2\xC9\xD7\xC5\xD4", false);
    ASSERT_TRUE(s) << cs;
    EXPECT_EQ(inbox->last_criteria, "TEXT Привет") << cs;
  }
  EXPECT_TRUE(Is(m_->Search(c_, "X-NONE", "ALL", false).error(), ErrMboxUnknownCharset));

  auto f = m_->Fetch(c_, "1:*", "UID FLAGS", false);
  ASSERT_TRUE(f);
  std::vector<std::string> texts;
  while ((*f)->Next(c_)) texts.push_back((*f)->Val(c_)->text);
  ASSERT_FALSE((*f)->Close(c_));
  EXPECT_EQ(texts, (std::vector<std::string>{"UID 1 FLAGS ()", "UID 2 FLAGS (\\Seen)"}));
  // The storage's failure comes back, also beside an empty iterator (an empty result would
  // tell the client the messages are gone).
  auto down = commerr::New("connection refused");
  // Whether the fake returns an empty iterator beside its failure or the failure alone, Fetch
  // returns that failure unchanged.
  for (const char* op : {"GetFetchIterEmpty", "GetFetchIter"}) {
    box_->fail = {{op, down}};
    EXPECT_TRUE(Is(m_->Fetch(c_, "1", "FLAGS", false).error(), down)) << op;
  }
  box_->fail.clear();
  // A sequence number beyond the session's messages is the client's error.
  EXPECT_TRUE(Is(m_->Fetch(c_, "3", "FLAGS", false).error(), ErrImapSyntaxError));

  // A non-silent STORE reports the new flags.
  auto st = m_->Store(c_, "1", "+", "\\Deleted", false, false);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Next(c_));
  EXPECT_EQ((*st)->Val(c_)->text, "FLAGS (\\Deleted)");
  auto gone = m_->ExpungeMessages(c_);
  ASSERT_TRUE(gone);
  // Message 1 was the one marked; one message is left in INBOX.
  EXPECT_EQ(*gone, (std::vector<uint64_t>{1}));
  EXPECT_EQ(box_->inbox->Msgs().size(), 1u);

  // After EXAMINE the folder is read-only, so STORE and EXPUNGE are refused.
  ASSERT_TRUE(m_->ExamineFolder(c_, "INBOX"));
  EXPECT_TRUE(Is(m_->Store(c_, "1", "+", "\\Seen", false, false).error(), ErrMboxReadOnly));
  EXPECT_TRUE(Is(m_->ExpungeMessages(c_).error(), ErrMboxReadOnly));
}

TEST_F(MessagesTest, OtherSessionsExpungeIsReportedOnlyWhenAllowed) {
  // A second session of the same user over the same mailbox; the fixture closes only m_, so this
  // one is closed here.
  auto other = e_.Open();
  testing::TwoSessionsExpunge(c_, *m_, *other);
  other->Close(c_);
}

// A reading of the folder that fails after a change was stored: the command still
// succeeds, and the session's numbering changes only with what the client is told.
TEST_F(MessagesTest, FailedReadingsNeverHideStoredChanges) {
  // Message one is marked deleted for the EXPUNGE below.
  box_->Put("INBOX", "one", {"\\Deleted"});
  box_->Put("INBOX", "two");
  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX", false));
  const Error broken = commerr::New("folder unreadable");

  // APPEND into the selected folder: stored, so answered as stored, with no figures.
  box_->fail["CheckRecent"] = broken;
  ScriptedClient client("three");
  // CheckRecent fails while the session reads its update; the message is stored anyway.
  auto appended = m_->AppendMessage(c_, "INBOX", "", "", "5", client);
  ASSERT_TRUE(appended) << appended.error().Text();
  EXPECT_FALSE(*appended);
  EXPECT_EQ(box_->inbox->Msgs().size(), 3u);
  // An update that fails tells nothing and changes nothing.
  box_->Put("INBOX", "four");
  // CheckRecent still fails, so the update fails and the numbering stays as it was.
  EXPECT_FALSE(m_->Updates(c_, true));
  box_->fail.clear();
  auto up = m_->Updates(c_, true);
  ASSERT_TRUE(up);
  // Both messages delivered since the last update, three and four, are reported together.
  EXPECT_EQ(up->NewMessages, 2u);
  EXPECT_EQ(up->Info.Exists, 4u);

  // EXPUNGE: the removals made are reported though the folder cannot be read again.
  box_->fail["GetUids"] = broken;
  // GetUids fails while the folder is read again after the removal.
  auto gone = m_->ExpungeMessages(c_);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, (std::vector<uint64_t>{1}));
  box_->fail.clear();
  up = m_->Updates(c_, true);
  ASSERT_TRUE(up);
  // The removal was already reported by EXPUNGE, so the update reports none.
  EXPECT_TRUE(up->Expunged.empty());
  EXPECT_EQ(up->Info.Exists, 3u);

  // A SELECT that fails leaves no folder selected.
  box_->fail["CheckRecent"] = broken;
  // SELECT fails at CheckRecent.
  EXPECT_FALSE(m_->SelectFolder(c_, "INBOX", false));
  EXPECT_EQ(m_->Selected(), nullptr);
}

TEST(SessionView, SetsAndSearchKeysBecomeUidSets) {
  SessionView v;
  // UIDs 3,4,5,9,12 take the sequence numbers 1 to 5.
  v.Reset(std::make_shared<const UidRuns>(std::vector<uint64_t>{3, 4, 5, 9, 12}));
  struct SetCase {
    const char* set;
    bool uid;
    const char* want;  // "": names nothing; nullptr: syntax error
  } sets[] = {
      {"1:3", false, "3:5"},      {"*", false, "12"},      {"2,4:*", false, "4,9,12"},
      {"5:1", false, "3:5,9,12"}, {"6", false, nullptr},   {"0", false, nullptr},
      {"3:4", false, "5,9"},      {"2:8,11", true, "3:5"}, {"5,3,4", false, "5,9,12"},
      {"1:x", false, nullptr},    {"4:10", true, "4:5,9"}, {"10:*", true, "12"},
      {"6:8", true, ""},          {"", true, nullptr},
  };
  for (const auto& tc : sets) {
    auto r = v.ToUidSet(tc.set, tc.uid);
    if (!tc.want) {
      EXPECT_FALSE(r) << tc.set;
      continue;
    }
    ASSERT_TRUE(r) << tc.set;
    EXPECT_EQ(r->value_or(""), tc.want) << tc.set;
  }
  struct SearchCase {
    const char* in;
    const char* want;
  } searches[] = {
      {"1:2 UNSEEN", "UID 3:4 UNSEEN"},
      {"OR 1 (5 DELETED)", "OR UID 3 (UID 12 DELETED)"},
      {"LARGER 1000 UID 2:3 SUBJECT 5", "LARGER 1000 UID 2:3 SUBJECT 5"},
      {"HEADER X-Id 7 2", "HEADER X-Id 7 UID 4"},
      {"TEXT \"1 2\" 3", "TEXT \"1 2\" UID 5"},
      {"NOT 1:*", "NOT UID 3:5,9,12"},
  };
  for (const auto& tc : searches) {
    auto r = v.RewriteSearch(tc.in);
    ASSERT_TRUE(r) << tc.in;
    EXPECT_EQ(*r, tc.want) << tc.in;
  }
  // A set past the last message cannot be rewritten.
  EXPECT_FALSE(v.RewriteSearch("7"));
  // An empty folder: "*" and every other set name nothing.
  SessionView empty;
  for (const char* set : {"*", "1:*", "5"}) {
    auto r = empty.ToUidSet(set, false);
    ASSERT_TRUE(r) << set;
    EXPECT_FALSE(*r) << set;
  }
  // Each UID's number is its rank, across the gaps between runs.
  const UidRuns& runs = *v.snapshot();
  for (uint64_t n = 1; n <= runs.size(); ++n) EXPECT_EQ(runs.NumOf(runs.At(n)), n);
  for (uint64_t absent : {1, 6, 8, 10, 13}) EXPECT_EQ(runs.NumOf(absent), 0u) << absent;
  // Counts, differences and removals walk the runs across their gaps.
  const std::pair<uint64_t, uint64_t> up_to[] = {{2, 0}, {3, 1}, {7, 3}, {9, 4}, {20, 5}};
  // CountUpTo counts the UIDs at or below its argument: 7 gives 3, for UIDs 3, 4 and 5.
  for (const auto& [uid, n] : up_to) EXPECT_EQ(runs.CountUpTo(uid), n) << uid;
  // Missing gives this set's UIDs absent from the other.
  EXPECT_EQ(runs.Missing(UidRuns({4, 9, 13})), (std::vector<uint64_t>{3, 5, 12}));
  // Without ignores UIDs that are not in the set and repeated ones.
  EXPECT_EQ(runs.Without({1, 4, 4, 12, 13}).All(), (std::vector<uint64_t>{3, 5, 9}));
  // Removals are reported from the highest number down.
  EXPECT_EQ(v.Expunge(UidRuns({3, 9})), (std::vector<uint64_t>{5, 3, 2}));
  // Grow adds the UIDs above the last one and returns how many: 13 and 14.
  EXPECT_EQ(v.Grow(UidRuns({3, 9, 13, 14})), 2u);
  EXPECT_EQ(v.snapshot()->All(), (std::vector<uint64_t>{3, 9, 13, 14}));
  // 13 had number 3, and 14 moves down into it.
  EXPECT_EQ(v.Remove({13}), (std::vector<uint64_t>{3}));
  EXPECT_EQ(v.snapshot()->NumOf(14), 3u);
}

}  // namespace
}  // namespace mailengine::mbox
