/*
 * Checks that GetInbox provisions a mailbox once, whatever the letter case and however many first
 * opens run at once, and that its folder objects behave as the storage promises. The areas covered
 * are the folder tree around the shared root, the recovery folder's listing and usage, recent
 * messages, a deregistered mailbox, delivery lookups, subscriptions, kept usage totals and
 * delivery marks. Boxes opens inboxes itself and counts what provisioning made. KeptUsage and
 * DeliveryMarks start from an opened inbox and its table prefix. Messages go in either straight
 * through sql::AddMsg or through a folder object.
 */
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"

#include <gmock/gmock.h>

#include <thread>

#include "libs/helpers/imap_utf7.h"
#include "libs/osteltypes/delivery_lookups.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/imap_errors.h"
#include "libs/osteltypes/mailbox_usage.h"
#include "libs/osteltypes/rules_json.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_inbox.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::boxes {
namespace {

using testenv::kDomain;
using testenv::kRoot;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using U7 = std::string;

// Folder names are compared in modified UTF-7, the form GetInbox gives the default folders and
// ListFolders returns.
U7 Imap(const char* s) { return helpers::ToImap4Utf7(s); }

class Boxes : public testenv::PgDomain {
 public:
  // A failed open is recorded with its error text but does not stop the test; the null return
  // makes the caller's ASSERT_TRUE stop it.
  std::shared_ptr<osteltypes::ImapFolder> Inbox(const std::string& lp = "bob",
                                                const std::string& d = kDomain) {
    auto f = GetInbox(c, pools, kRoot, d, lp);
    EXPECT_TRUE(f) << (f ? "" : f.error().Text());
    return f ? *f : nullptr;
  }
  // The default is the lower-cased address that GetInbox builds from "Bob" and "D.Test", so the
  // prefix matches the mailbox opened under either spelling.
  std::string Pfx(const std::string& email = "bob@d.test") { return tools::GetPrefix(email); }
  // What provisioning makes, counted.
  std::vector<int64_t> Made(const std::string& email = "bob@d.test") {
    // The counts come in order: flags, registry rows, folder rows, an owned calendar allowing
    // free/busy, and an owned address book.
    std::string p = Pfx(email);
    return {Count("select count(*) from \"" + p + "_flag\""),
            Count("select count(*) from mailboxes where email = $1", {email}),
            Count("select count(*) from \"" + p + "_folder\""),
            Count("select count(*) from cals_calendars c join cals_calendars_access a on "
                  "a.cal_id = c.id where a.access_to = $1 and a.is_owner and c.name = "
                  "'Персональный' and c.allow_freebusy",
                  {email}),
            Count("select count(*) from books_books b join books_books_access a on "
                  "a.book_id = b.id where a.access_to = $1 and a.is_owner and b.name = "
                  "'Персональная'",
                  {email})};
  }
  void AddMsg(const std::string& folder, int64_t date, int64_t size = 10) {
    // Writes the row directly, bypassing folder objects and their registration check; the body is
    // size bytes, so the folder's usage grows by exactly size.
    ASSERT_FALSE(sql::AddMsg(c, *pools, kDomain, Pfx(), folder, date, size, {}, {"t"}, {{}},
                             {{{"Subject", "s", "s"}}}, "(e)", "(b)", "(bs)",
                             std::string(size_t(size), 'x')));
  }
};

TEST_F(Boxes, ProvisionsOnceWhateverTheLetterCase) {
  auto inbox = Inbox("Bob", "D.Test");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->GetName(c), "INBOX");
  // Seven folders: INBOX, the five defaults listed below and the hidden __RECOVERY__.
  EXPECT_THAT(Made(), ElementsAre(6, 1, 7, 1, 1));
  EXPECT_THAT(Column("select name from \"" + Pfx() + "_folder\" where hide"),
              ElementsAre("__RECOVERY__"));
  EXPECT_EQ(Count("select count(*) from mailboxes where prefix = $1 and domain = $2",
                  {Pfx(), kDomain}),
            1);
  // A second open in another case changes no count, because each provisioning step only creates
  // what is missing.
  auto again = Inbox("BOB");
  ASSERT_TRUE(again);
  EXPECT_THAT(Made(), ElementsAre(6, 1, 7, 1, 1));
  auto list = again->ListFolders(c);
  ASSERT_TRUE(list);
  std::vector<U7> want = {Imap("Архив"), Imap("Корзина"), Imap("Отправленные"), Imap("Спам"),
                          Imap("Черновики")};
  std::sort(want.begin(), want.end());
  // The listing holds exactly the five defaults in sorted order, without INBOX or the hidden
  // recovery folder.
  EXPECT_THAT(*list, ElementsAreArray(want));
}

TEST_F(Boxes, ParallelFirstOpensAllSucceedAndMakeOneOfEverything) {
  std::vector<std::thread> ts;
  // Atomic because the eight threads increment it at once.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto f = GetInbox(c, pools, kRoot, kDomain, "carol");
      if (f) ++ok;
      else ADD_FAILURE() << f.error().Text();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_THAT(Made("carol@d.test"), ElementsAre(6, 1, 7, 1, 1));
}

TEST_F(Boxes, FolderTreeAndTheSharedRoot) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  const U7 root = Imap("Общие папки");
  // A personal folder named like the root stays hidden; names below the root change nothing.
  ASSERT_FALSE(inbox->AddFolder(c, root));
  ASSERT_FALSE(inbox->AddFolder(c, "Work"));
  for (const auto& n : {root + ".X", root + ".Work"}) {
    EXPECT_FALSE(inbox->AddFolder(c, n));
    EXPECT_FALSE(inbox->RemoveFolder(c, n));
  }
  EXPECT_FALSE(inbox->RenameFolder(c, "Work", root + ".Y"));
  EXPECT_FALSE(inbox->RenameFolder(c, root + ".Y", "Z"));
  // Nine is the seven provisioned folders plus the root and Work; no shared folder was made by the
  // calls above.
  EXPECT_EQ(Count("select count(*) from \"" + Pfx() + "_folder\""), 9);
  EXPECT_EQ(Count("select count(*) from sh_fol_folder"), 0);
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, *pools, kDomain, "bob@d.test", "Zeta"));
  // Zeta belongs to bob; Алфа belongs to ann but is granted to bob; Hidden below is ann's with no
  // grant, so bob never sees it.
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, *pools, kDomain, "ann@d.test", Imap("Алфа")));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, *pools, kDomain, "x", Imap("Алфа"), "",
                                             "bob@d.test"));
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, *pools, kDomain, "ann@d.test", "Hidden"));
  auto list = inbox->ListFolders(c);
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 2u);
  // Shared folders follow the mailbox's own names, as root plus "." plus the folder's name.
  EXPECT_EQ((*list)[list->size() - 2], root + ".Zeta");
  EXPECT_EQ((*list)[list->size() - 1], root + "." + Imap("Алфа"));
  EXPECT_EQ(std::count(list->begin(), list->end(), root), 0);
  EXPECT_EQ(std::count(list->begin(), list->end(), "Work"), 1);

  // Opening: "inbox" in any case is the inbox; a shared folder needs a grant.
  for (const char* n : {"inbox", "Inbox"}) {
    auto f = inbox->GetFolder(c, n);
    ASSERT_TRUE(f);
    // IsInboxName maps any case of "inbox" to the one INBOX object.
    EXPECT_EQ((*f)->GetName(c), "INBOX");
    EXPECT_FALSE((*f)->Shared(c));
  }
  auto shared = inbox->GetFolder(c, root + ".Zeta");
  ASSERT_TRUE(shared);
  // A shared folder's object carries the name below the root, and Shared reports the shared
  // prefix.
  EXPECT_EQ((*shared)->GetName(c), "Zeta");
  EXPECT_TRUE((*shared)->Shared(c));
  auto hidden = inbox->GetFolder(c, root + ".Hidden");
  ASSERT_FALSE(hidden);
  // Without a grant the open fails before any object is made.
  EXPECT_TRUE(commerr::Is(hidden.error(), osteltypes::ErrImapMailboxNameDoesNotExists));
  // Only the inbox object gives the subscription.
  auto other = inbox->GetFolder(c, "Work");
  ASSERT_TRUE(other);
  // Only GetInbox calls MarkInbox, so a folder opened through GetFolder refuses the subscription.
  EXPECT_TRUE(commerr::Is((*other)->GetSubscription(c).error(), ErrNotInbox));
  ASSERT_FALSE(inbox->RemoveFolder(c, "Work"));
  // Removing a folder that does not exist is not an error.
  ASSERT_FALSE(inbox->RemoveFolder(c, "Nothing"));
  EXPECT_EQ(Count("select count(*) from \"" + Pfx() + "_folder\" where name = 'Work'"), 0);
}

TEST_F(Boxes, RecoveryFolderListedOnlyWhenEnabledAndNeverCounted) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  auto list = inbox->ListFolders(c);
  ASSERT_TRUE(list);
  // With recovery not enabled, ListFolders hands the recovery name to GetFolderNames to leave out.
  EXPECT_EQ(std::count(list->begin(), list->end(), "__RECOVERY__"), 0);
  // Enabled, it is still hidden by its mark until the console shows it.
  EXPECT_FALSE(env.db().SetBool(c, settings::Key(kRoot, kDomain, "RecoveryEnabled"), true));
  Sql("update \"" + Pfx() + "_folder\" set hide = false where name = '__RECOVERY__'");
  list = inbox->ListFolders(c);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::count(list->begin(), list->end(), "__RECOVERY__"), 1);
  auto rec = inbox->GetFolder(c, "__RECOVERY__");
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)->IsRecovery(c));
  AddMsg("__RECOVERY__", 1700000000, 500);
  // The recovery folder's usage is 0 after its registration check, whatever it holds; INBOX
  // reports the 500 bytes just added.
  EXPECT_EQ(*(*rec)->GetUsage(c), 0);
  AddMsg("INBOX", 1700000000, 500);
  EXPECT_EQ(*inbox->GetUsage(c), 500);
}

TEST_F(Boxes, RecentFollowsTheCountAndTheCheckTime) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  // An empty folder has no runs, so uidNext is 1.
  EXPECT_EQ(*inbox->GetUidNext(c), 1u);
  const uint64_t validity = *inbox->GetUidValidity(c);
  // A second provisioning keeps the folder row, so UIDVALIDITY is the same.
  EXPECT_EQ(*Inbox()->GetUidValidity(c), validity);
  // Internal dates are whole seconds: each message is dated just after the last check and
  // checked once its second has passed.
  auto until = [](int64_t t) {
    while (std::time(nullptr) <= t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  const int64_t t0 = std::time(nullptr);
  AddMsg("INBOX", t0 + 1);
  until(t0 + 1);
  // The count went from 0 at opening to 1, so the recent UIDs are read: 1. With keep the unchanged
  // count keeps that list; without keep it is cleared to 0.
  EXPECT_EQ(*inbox->CheckRecent(c, false), 1u);
  EXPECT_EQ(*inbox->CheckRecent(c, true), 1u);
  EXPECT_EQ(*inbox->CheckRecent(c, false), 0u);
  const int64_t t1 = std::time(nullptr);
  AddMsg("INBOX", t1 + 1);
  until(t1 + 1);
  // The last check moved the check time past the first message's date, so only the new message is
  // recent.
  EXPECT_EQ(*inbox->CheckRecent(c, false), 1u);
  auto uids = inbox->GetUids(c);
  ASSERT_TRUE(uids);
  ASSERT_EQ(uids->size(), 2u);
  // The two UIDs end the last run, so the next UID is the second one + 1.
  EXPECT_EQ(*inbox->GetUidNext(c), (*uids)[1] + 1);
  auto first = inbox->GetFirstUnseenNum(c);
  ASSERT_TRUE(first);
  // Neither message is seen, so the first unseen is number 1 with the first UID.
  EXPECT_EQ(first->num, 1u);
  EXPECT_EQ(first->uid, (*uids)[0]);
}

TEST_F(Boxes, DeregisteredMailboxFailsEveryFolderOperation) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  // Opened before the deletion, so this object must fail as well, not only the inbox.
  auto work = inbox->GetFolder(c, "Work");
  ASSERT_TRUE(work);
  osteltypes::RuleStruct rule;
  rule.Name = "r";
  // Saved while still registered, so GetParsedRules would have rules to return if it skipped the
  // check.
  ASSERT_FALSE(inbox->SaveRules(c, {rule}));
  Sql("delete from mailboxes where email = 'bob@d.test'");
  auto bad = [](const commerr::Error& e) { return commerr::Is(e, errInvalidMailBox); };
  for (auto f : {inbox, *work}) {
    EXPECT_TRUE(bad(f->ListFolders(c).error()));
    EXPECT_TRUE(bad(f->GetCurrentMsgCount(c).error()));
    EXPECT_TRUE(bad(f->GetParsedRules(c).error()));
    // These interfaces are not part of ImapFolder; the Folder object also implements them.
    EXPECT_TRUE(bad(dynamic_cast<osteltypes::MailboxUsage&>(*f).GetMailboxUsage(c).error()));
    EXPECT_TRUE(bad(dynamic_cast<osteltypes::DeliveryLookupsReader&>(*f)
                        .ReadDeliveryLookups(c, kDomain)
                        .error()));
    EXPECT_TRUE(bad(f->GetUidValidity(c).error()));
    EXPECT_TRUE(bad(f->GetUids(c).error()));
    EXPECT_TRUE(bad(f->CheckRecent(c, false).error()));
    EXPECT_TRUE(bad(f->GetFolder(c, "Other").error()));
    auto rw = helpers::NewBytesReaderWriter(c, "Subject: s\r\n\r\nbody\r\n");
    // The store fails inside its own transaction; Stored turns that failure into the registration
    // error.
    EXPECT_TRUE(bad(f->AddMsg(c, rw, osteltypes::TimePoint()).error()));
    EXPECT_TRUE(
        bad(f->AddDeliveredMsg(c, rw, osteltypes::TimePoint(), {"q1", "bob@d.test"}).error()));
    EXPECT_TRUE(bad(f->AddFolder(c, "Other")));
    EXPECT_TRUE(bad(f->RemoveFolder(c, "Work")));
    EXPECT_TRUE(bad(f->ExistingFlags(c).error()));
    EXPECT_TRUE(bad(f->GetFetchIter(c, {"1", false}, "FLAGS", false).err));
    // Close does no database work, so it still succeeds.
    EXPECT_FALSE(f->Close(c));
  }
  EXPECT_TRUE(bad(inbox->GetSubscription(c).error()));
  // Nothing was made for the mailbox meanwhile.
  EXPECT_EQ(Count("select count(*) from \"" + Pfx() + "_folder\" where name = 'Other'"), 0);
  // Every refused call above left no folder or message behind.
  EXPECT_EQ(Count("select count(*) from \"" + Pfx() + "_message\""), 0);
}

// A delivery's lookups read at once give what each reads alone: the usage without the
// recovery folder, the mailbox's rules in order, and the rules kept under the domain's name
// as given (another domain's, or the same name in another case, are not its).
TEST_F(Boxes, DeliveryLookupsReadAtOnceGiveWhatEachReadsAlone) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  auto rule = [](const char* name) {
    osteltypes::RuleStruct r;
    r.Name = name;
    return r;
  };
  auto names = [](const std::vector<osteltypes::RuleStruct>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.Name);
    return out;
  };
  auto& reader = dynamic_cast<osteltypes::DeliveryLookupsReader&>(*inbox);
  auto& usage = dynamic_cast<osteltypes::MailboxUsage&>(*inbox);
  AddMsg("INBOX", 1700000000, 300);
  AddMsg("__RECOVERY__", 1700000000, 500);
  // Rules under another domain, or under this domain in another case, must not show up as
  // domainRules.
  for (const char* other : {"other.test", "D.TEST"})
    Sql("insert into global_rules(rule, domain) values ($1, $2)",
        {osteltypes::RuleToJSON(rule(other)), other});
  // Outgoing rules go to another table and must not appear either.
  ASSERT_FALSE(sql::SaveGlobalRules(c, *pools, kDomain, "outgoing_global_rules", {rule("out")}));
  struct Case {
    std::vector<osteltypes::RuleStruct> own, domain;
  };
  // Four cases: no rules, own rules only, domain rules only, and both, each saved over the
  // previous case.
  for (const Case& k : {Case{{}, {}}, Case{{rule("u1"), rule("u2")}, {}}, Case{{}, {rule("g1")}},
                        Case{{rule("u1")}, {rule("g1"), rule("g2")}}}) {
    ASSERT_FALSE(inbox->SaveRules(c, k.own));
    ASSERT_FALSE(sql::SaveGlobalRules(c, *pools, kDomain, "global_rules", k.domain));
    auto read = reader.ReadDeliveryLookups(c, kDomain);
    ASSERT_TRUE(read) << read.error().Text();
    auto alone = usage.GetMailboxUsage(c);
    ASSERT_TRUE(alone);
    EXPECT_EQ(read->usage, *alone);
    // 300, because the 500 bytes in the recovery folder are left out.
    EXPECT_EQ(read->usage, 300);
    EXPECT_EQ(names(read->rules), names(k.own));
    EXPECT_EQ(names(read->domainRules), names(k.domain));
  }
}

TEST_F(Boxes, SubscriptionsKeepDefaultsAndSharedFolders) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  const U7 root = Imap("Общие папки");
  ASSERT_FALSE(inbox->AddFolder(c, root));
  ASSERT_FALSE(inbox->AddFolder(c, "Work"));
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, *pools, kDomain, "bob@d.test", "Team"));
  auto sub = inbox->GetSubscription(c);
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->Subscribe(c, root));
  ASSERT_FALSE((*sub)->Subscribe(c, "Work"));
  ASSERT_FALSE((*sub)->Subscribe(c, "NoSuchFolder"));
  ASSERT_FALSE((*sub)->Unsubscribe(c, "INBOX"));
  ASSERT_FALSE((*sub)->Unsubscribe(c, Imap("Спам")));
  // The shared Team folder is unsubscribed here but still listed below, while the root and the
  // missing folder are never kept.
  ASSERT_FALSE((*sub)->Unsubscribe(c, root + ".Team"));
  auto names = (*sub)->Subscribed(c);
  ASSERT_TRUE(names);
  auto has = [&](const std::string& n) {
    return std::count(names->begin(), names->end(), n);
  };
  EXPECT_EQ(has("INBOX"), 0);
  EXPECT_EQ(has(Imap("Спам")), 0);
  EXPECT_EQ(has("Work"), 1);
  EXPECT_EQ(has(root), 0);
  EXPECT_EQ(has(root + ".Team"), 1);
  EXPECT_EQ(has("NoSuchFolder"), 0);
  EXPECT_FALSE((*sub)->Close(c));
  auto again = inbox->GetSubscription(c);
  ASSERT_TRUE(again);
  // has reads names by reference, so from here on it checks the new subscription's list, where
  // INBOX, Спам and __RECOVERY__ appear again.
  names = (*again)->Subscribed(c);
  ASSERT_TRUE(names);
  EXPECT_EQ(has("INBOX"), 1);
  EXPECT_EQ(has(Imap("Спам")), 1);
  EXPECT_EQ(has("__RECOVERY__"), 1);
}

class KeptUsage : public testenv::PgInbox {
 public:
  // Marks the messages of the set deleted in the folder and expunges them.
  void Expunge(osteltypes::ImapFolder& f, const std::string& set) {
    // Silent STORE of +\Deleted by sequence number; the iterator is drained and closed before the
    // expunge.
    auto st = f.GetStoreIter(c, {set, false}, "+", "\\Deleted", false, true);
    ASSERT_FALSE(st.err) << st.err.Text();
    while (st.value->Next(c)) ASSERT_TRUE(st.value->Val(c));
    ASSERT_FALSE(st.value->Close(c));
    ASSERT_TRUE(f.ExpungeReturnNums(c));
  }
};

// The quota reads the mailbox's kept total: after adds, copies and expunges in several folders
// it is the rows' sum, each folder's totals are its rows', and the figure equals the one the
// folders give one by one.
TEST_F(KeptUsage, TotalsFollowAddsCopiesAndExpunges) {
  // Six messages with different sizes and letters, so each row's size differs.
  for (int i = 0; i < 6; ++i) Add("Subject: m\r\n\r\n" + std::string(1000 + 300 * i, 'a' + i));
  ASSERT_FALSE(inbox->AddFolder(c, "Work"));
  auto work = inbox->GetFolder(c, "Work");
  ASSERT_TRUE(work);
  ASSERT_FALSE(inbox->CopyTo(c, {"2:4", false}, 0, 0, 0, *work));
  // Trace: INBOX keeps messages 2, 4 and 6 and Work keeps 2 of its 3 copies. The add below brings
  // INBOX to 4, 6 rows in all.
  Expunge(*inbox, "1,3,5");
  Expunge(**work, "1");
  Add("Subject: last\r\n\r\n" + std::string(4000, 'z'));
  ASSERT_FALSE((*work)->Close(c));

  auto* kept = dynamic_cast<osteltypes::MailboxUsage*>(inbox.get());
  ASSERT_NE(kept, nullptr);
  auto usage = kept->GetMailboxUsage(c);
  ASSERT_TRUE(usage) << usage.error().Text();
  const std::string f = "\"" + prefix + "_folder\"", m = "\"" + prefix + "_message\"";
  // The kept total equals the row sum over visible folders, so the hidden recovery folder is not
  // counted.
  EXPECT_EQ(*usage, Count("select coalesce(sum(m.size), 0) from " + m + " m join " + f +
                          " f on f.id = m.folder_id where not f.hide"));
  // No folder's kept message count or bytes may differ from its own rows.
  EXPECT_EQ(Count("select count(*) from " + f + " f where messages <> (select count(*) from " + m +
                  " where folder_id = f.id) or bytes <> (select coalesce(sum(size), 0) from " + m +
                  " where folder_id = f.id)"),
            0);
  auto total = inbox->GetUsage(c);
  ASSERT_TRUE(total);
  // Starts from INBOX, because ListFolders does not list it.
  int64_t summed = *total;
  auto names = inbox->ListFolders(c);
  ASSERT_TRUE(names);
  for (const auto& n : *names) {
    auto g = inbox->GetFolder(c, n);
    ASSERT_TRUE(g) << n;
    summed += *(*g)->GetUsage(c);
    EXPECT_FALSE((*g)->Close(c));
  }
  EXPECT_EQ(*usage, summed);
  EXPECT_EQ(Count("select count(*) from " + m), 6);  // 4 in the INBOX, 2 in Work
}

class DeliveryMarks : public testenv::PgInbox {
 public:
  // A queued copy stored into f with the mark of entry qid for rcpt.
  commerr::Result<std::string> Deliver(osteltypes::ImapFolder& f, const std::string& qid,
                                       const std::string& rcpt = "bob@d.test") {
    // The fixed date makes every copy identical except for its Subject, which names the queue
    // entry.
    auto rw = helpers::NewBytesReaderWriter(c, "Subject: " + qid + "\r\n\r\nbody\r\n");
    return f.AddDeliveredMsg(c, rw, osteltypes::TimePoint(std::chrono::seconds(1709253000)),
                             {qid, rcpt});
  }
  bool Refused(const commerr::Result<std::string>& r) {
    return !r && commerr::Is(r.error(), osteltypes::ErrAlreadyDelivered);
  }
  // The rows a stored copy leaves, message and payload, and the folders' kept count.
  std::vector<int64_t> Stored() {
    // Message rows, payload rows and the sum of the folders' kept message counts, which should
    // agree for every stored copy.
    return {Count("select count(*) from \"" + prefix + "_message\""),
            Count("select count(*) from \"" + prefix + "_message_payload\""),
            Count("select coalesce(sum(messages), 0) from \"" + prefix + "_folder\"")};
  }
};

// A try killed after its commit left the copy with its mark: the next try's add stores
// nothing, and the lookup finds the copy, in each folder the rules filed it into.
TEST_F(DeliveryMarks, ASecondAddStoresNothingAndTheLookupFindsTheFirst) {
  // A personal folder keeps marks; only the shared prefix turns them off.
  EXPECT_TRUE(inbox->KeepsDeliveryMarks(c));
  ASSERT_TRUE(Deliver(*inbox, "q1"));
  EXPECT_THAT(Stored(), ElementsAre(1, 1, 1));
  EXPECT_TRUE(Refused(Deliver(*inbox, "q1")));
  // The refused add stored no message, payload or count.
  EXPECT_THAT(Stored(), ElementsAre(1, 1, 1));
  ASSERT_FALSE(inbox->AddFolder(c, "Work"));
  auto work = inbox->GetFolder(c, "Work");
  ASSERT_TRUE(work);
  struct Case {
    osteltypes::ImapFolder* folder;
    std::string qid, rcpt;
    bool found;
  } cases[] = {
      {inbox.get(), "q1", "bob@d.test", true},
      {inbox.get(), "q1", "carl@d.test", false},
      {inbox.get(), "q2", "bob@d.test", false},
      {work->get(), "q1", "bob@d.test", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.folder->GetName(c) + " " + tc.qid + " " + tc.rcpt);
    auto found = tc.folder->HasDeliveryMark(c, {tc.qid, tc.rcpt});
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, tc.found);
  }
  // The copy filed into Work meets its own mark there.
  ASSERT_TRUE(Deliver(**work, "q1"));
  EXPECT_TRUE(Refused(Deliver(**work, "q1")));
  EXPECT_TRUE(*(*work)->HasDeliveryMark(c, {"q1", "bob@d.test"}));
  EXPECT_THAT(Stored(), ElementsAre(2, 2, 2));

  // Copies stored at once, as the runners store them, go in shared transactions: the one
  // stored before fails alone, and every other copy is stored once.
  std::vector<std::thread> ts;
  std::vector<commerr::Result<std::string>> got(12, std::string());
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = Deliver(*inbox, i % 4 ? "p" + std::to_string(i) : "q1"); });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 4)
      EXPECT_TRUE(got[i]) << got[i].error().Text();
    else
      EXPECT_TRUE(Refused(got[i]));
  }
  EXPECT_THAT(Stored(), ElementsAre(11, 11, 11));
  ASSERT_FALSE((*work)->Close(c));
}

// A folder's add drops its marks past their age, and only those.
TEST_F(DeliveryMarks, MarksExpireAfterThirtyDays) {
  ASSERT_FALSE(inbox->AddFolder(c, "Work"));
  auto work = inbox->GetFolder(c, "Work");
  ASSERT_TRUE(work);
  for (const char* qid : {"old", "recent"}) {
    ASSERT_TRUE(Deliver(*inbox, qid));
    ASSERT_TRUE(Deliver(**work, qid));
  }
  const std::string marks = "\"" + prefix + "_delivery_mark\"";
  // Only INBOX gets the next add, so only INBOX's 31-day mark is dropped. Work's old mark and both
  // 29-day marks stay.
  Sql("update " + marks + " set time = now() - interval '31 days' where qid = 'old'");
  Sql("update " + marks + " set time = now() - interval '29 days' where qid = 'recent'");
  ASSERT_TRUE(Deliver(*inbox, "new"));
  EXPECT_THAT(Column("select f.name || ' ' || m.qid from " + marks + " m join \"" + prefix +
                     "_folder\" f on f.id = m.folder_id order by 1"),
              ElementsAre("INBOX new", "INBOX recent", "Work old", "Work recent"));
  ASSERT_FALSE((*work)->Close(c));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::boxes
