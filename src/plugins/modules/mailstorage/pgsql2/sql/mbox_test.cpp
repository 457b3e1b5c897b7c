/*
 * Tests the mailbox registry's SQL calls against the MailDb fixture's database: registering and
 * paging mailboxes, folders with their subscriptions, UIDs and usage, default flags, concurrent
 * registration and flag creation, opening a folder while another transaction holds its row, and
 * refusing bad table prefixes. Every test goes through the fixture's context c, its pools and
 * helpers such as Mailbox, Add, Sql, Count and Connect. Most calls use kDomain and kPfx.
 */
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using testenv::kDomain;
using testenv::kPfx;
using Registry = testenv::MailDb;

TEST_F(Registry, RegisterOnceAndPageThroughMailboxes) {
  auto conn = pools->Get(c, kDomain);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(RegisterMbox(c, **conn, kDomain, "user@d.test", kPfx)) << "run " << i;
  EXPECT_TRUE(RegisterMbox(c, **conn, "other.test", "user@d.test", kPfx));
  EXPECT_TRUE(MboxExists(c, *pools, kDomain, "user@d.test"));
  EXPECT_FALSE(MboxExists(c, *pools, kDomain, "nobody@d.test"));
  EXPECT_FALSE(MboxExists(c, *pools, "unknown.test", "user@d.test"));  // failure reads false
  for (int i = 0; i < 24; ++i) {
    std::string email = fmt::format("{}{:02}@d.test", i % 5 == 0 ? "EXtra" : "u", i);
    ASSERT_FALSE(RegisterMbox(c, **conn, kDomain, email, std::string(40, 'a' + i % 6)));
  }
  ASSERT_FALSE(RegisterMbox(c, **conn, "e.test", "a@e.test", std::string(40, 'b')));
  EXPECT_EQ(*MboxCount(c, *pools, kDomain), 25u);

  // Each case is one GetMboxes call with its expected row count, total and first email. In byte
  // order the five EXtra names come first, so page 2 of size 20 starts at u19. A page past the end
  // reports a total of 0.
  struct Case {
    int64_t page, size;
    std::string search;
    size_t rows;
    int64_t total;
    std::string first;
  } cases[] = {
      {1, 20, "", 20, 25, "EXtra00@d.test"},  // byte order: capitals first
      {2, 20, "", 5, 25, "u19@d.test"},
      {3, 20, "", 0, 0, ""},
      {0, 20, "", 25, 25, "EXtra00@d.test"},
      {-1, 20, "", 25, 25, "EXtra00@d.test"},
      {0, 20, "ex", 5, 5, "EXtra00@d.test"},
      {1, 2, "ex", 2, 5, "EXtra00@d.test"},
      {3, 2, "ex", 1, 5, "EXtra20@d.test"},
      {0, 0, "u0_", 8, 8, "u01@d.test"},  // "_" is a wildcard
      {0, 0, "nomatch", 0, 0, ""},
      {0, 0, "'; drop table mailboxes; --", 0, 0, ""},
      {INT64_MAX, INT64_MAX, "", 0, 0, ""},
  };
  // Among the cases, page 0 or below returns all 25 rows, and so does size 0. "u0_" matches u01 to
  // u09 except u05, giving 8 rows. "ex" matches the five EXtra names regardless of case. The
  // quote-laden search and INT64_MAX page and size must still answer without error.
  for (const Case& k : cases) {
    auto r = GetMboxes(c, *pools, kDomain, k.page, k.size, k.search);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Rows.size(), k.rows) << k.page << " " << k.search;
    EXPECT_EQ(r->Total, k.total) << k.page << " " << k.search;
    if (!r->Rows.empty()) {
      EXPECT_EQ(r->Rows[0].Email, k.first) << k.page << " " << k.search;
    }
  }
}

// Hidden folders (__RECOVERY__ and Hidden) and INBOX are left out of GetFolderNames. The last
// argument drops that one name. "archive" and "Archive" are separate rows, sorted capitals first.
TEST_F(Registry, FoldersSubscriptionsAndUids) {
  Mailbox(kPfx, {"INBOX", "Sent", "Archive", "Drafts"});
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "__RECOVERY__", true));
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "Hidden", true));
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "Hidden", false));  // keeps its mark
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "archive", false));
  EXPECT_EQ(*GetFolderNames(c, *pools, kDomain, kPfx, ""),
            (std::vector<std::string>{"Archive", "Drafts", "Sent", "archive"}));
  EXPECT_EQ(*GetFolderNames(c, *pools, kDomain, kPfx, "Sent"),
            (std::vector<std::string>{"Archive", "Drafts", "archive"}));

  // Renaming touches one row only.
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "Sent/Old", false));
  // Renaming Sent leaves Sent/Old under its old name. Renaming a missing folder returns no error,
  // but renaming onto the existing Drafts fails.
  ASSERT_FALSE(RenameFolder(c, *pools, kDomain, kPfx, "Sent", "Outbox"));
  ASSERT_FALSE(RenameFolder(c, *pools, kDomain, kPfx, "Missing", "Other"));
  EXPECT_TRUE(RenameFolder(c, *pools, kDomain, kPfx, "Outbox", "Drafts"));
  EXPECT_EQ(*GetFolderNames(c, *pools, kDomain, kPfx, "Sent"),
            (std::vector<std::string>{"Archive", "Drafts", "Outbox", "Sent/Old", "archive"}));

  // Subscribing twice and subscribing to a folder that does not exist both return no error. Only
  // real folders come back from Subscribed, whose order the test does not rely on, hence the sort.
  ASSERT_FALSE(Subscribe(c, *pools, kDomain, kPfx, "Drafts"));
  ASSERT_FALSE(Subscribe(c, *pools, kDomain, kPfx, "Drafts"));
  ASSERT_FALSE(Subscribe(c, *pools, kDomain, kPfx, "NoSuchFolder"));
  ASSERT_FALSE(Subscribe(c, *pools, kDomain, kPfx, "Outbox"));
  auto subs = *Subscribed(c, *pools, kDomain, kPfx);
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"Drafts", "Outbox"}));
  ASSERT_FALSE(Unsubscribe(c, *pools, kDomain, kPfx, "Outbox"));
  ASSERT_FALSE(Unsubscribe(c, *pools, kDomain, kPfx, "Outbox"));
  EXPECT_EQ(*Subscribed(c, *pools, kDomain, kPfx), (std::vector<std::string>{"Drafts"}));

  // UIDVALIDITY must fit in 32 bits, and asking for it on a missing folder is an error.
  auto v = GetUidValidity(c, *pools, kDomain, kPfx, "INBOX");
  ASSERT_TRUE(v);
  EXPECT_LT(*v, uint64_t(1) << 32);
  EXPECT_FALSE(GetUidValidity(c, *pools, kDomain, kPfx, "NoSuchFolder"));

  EXPECT_EQ(*GetUidNext(c, *pools, kDomain, kPfx, "INBOX"), 1u);
  // INBOX gets ids 1 to 3, each of size 10. The Drafts message comes after, so INBOX's UIDNEXT
  // reads 4. Dates after 150 pick UIDs 2 and 3, and usage is 3 × 10 = 30.
  for (int64_t date : {100, 200, 300}) ASSERT_FALSE(Add(kPfx, "INBOX", {}, "", 10, date));
  ASSERT_FALSE(Add(kPfx, "Drafts", {}));
  EXPECT_EQ(*GetUidNext(c, *pools, kDomain, kPfx, "INBOX"), 4u);
  auto recent = *GetRecentUIDs(c, *pools, kDomain, kPfx, "INBOX", 150);
  std::sort(recent.begin(), recent.end());
  EXPECT_EQ(recent, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(*GetUsage(c, *pools, kDomain, kPfx, "INBOX"), 30);
  EXPECT_EQ(*GetUsage(c, *pools, kDomain, kPfx, "NoSuchFolder"), 0);
  Sql(fmt::format("delete from \"{}_message\" where id = 3", kPfx));
  // With id 3 deleted directly, INBOX holds ids 1 and 2, and UIDNEXT is expected to read 3.
  EXPECT_EQ(*GetUidNext(c, *pools, kDomain, kPfx, "INBOX"), 3u);  // falls, as stored

  // Deleting a folder takes its messages, their rows and its subscription along.
  ASSERT_FALSE(DeleteFolder(c, *pools, kDomain, kPfx, "Drafts"));
  // Deleting the folder a second time returns no error. Afterwards the two INBOX messages remain
  // with their payloads, and Drafts' subscription row is gone.
  ASSERT_FALSE(DeleteFolder(c, *pools, kDomain, kPfx, "Drafts"));
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message\"", kPfx)), 2);
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_payload\"", kPfx)), 2);
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_subscription\"", kPfx)), 0);

  // Count and Size cover the two remaining INBOX messages, 2 × 10 = 20. The recovery folder holds
  // none.
  auto info = GetMboxInfo(c, *pools, kDomain, {"u@d.test", kPfx}, "__RECOVERY__");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Count, 2u);
  EXPECT_EQ(info->Size, 20u);
  EXPECT_EQ(info->RecoverySize, 0u);
}

// The table set must be migrated before flags are created. A second CreateDefaultFlags adds
// nothing, leaving ids 1 to 6 in kDefaultFlags order.
TEST_F(Registry, DefaultFlagsAndCaseBlindNames) {
  ASSERT_FALSE(migrate::MboxMigrate(c, ::pgsql::ConnInfo(db_->params()), kPfx));
  ASSERT_FALSE(CreateDefaultFlags(c, *pools, kDomain, kPfx));
  ASSERT_FALSE(CreateDefaultFlags(c, *pools, kDomain, kPfx));
  auto r = Sql(fmt::format("select id, name from \"{}_flag\" order by id", kPfx));
  ASSERT_EQ(r.Rows(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(*r.Int(i, 0), i + 1);
    EXPECT_EQ(r.Text(i, 1), kDefaultFlags[i]);
  }
  // A set that already holds "\SEEN" keeps that spelling and gets the five others.
  const std::string other = testenv::kPfx2;
  ASSERT_FALSE(migrate::MboxMigrate(c, ::pgsql::ConnInfo(db_->params()), other));
  // "\SEEN" matches "\Seen" regardless of case, so it keeps its spelling. GetFlags returns the six
  // names in byte order.
  Sql(fmt::format("insert into \"{}_flag\"(name) values ('\\SEEN')", other));
  ASSERT_FALSE(CreateDefaultFlags(c, *pools, kDomain, other));
  EXPECT_EQ(*GetFlags(c, *pools, kDomain, other),
            (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Deleted", "\\Draft",
                                      "\\Flagged", "\\SEEN"}));
}

// A first login and a delivery make the same mailbox at once, on one node or two: every
// session that registers it succeeds, and one row is there.
TEST_F(Registry, SessionsRegisterOneNewMailboxAtOnce) {
  auto conn = pools->Get(c, kDomain);
  ASSERT_TRUE(conn);
  for (int round = 0; round < 30; ++round) {
    std::string email = fmt::format("new{}@d.test", round);
    std::vector<Error> errs(8);
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> ts;
      for (size_t i = 0; i < errs.size(); ++i)
        ts.emplace_back([&, i] {
          // Each thread counts itself in, then spins until all eight have arrived, so the
          // RegisterMbox calls start as close together as possible. The jthreads join when the
          // block ends, before errs is read.
          for (++ready; ready < int(errs.size());) std::this_thread::yield();
          errs[i] = RegisterMbox(c, **conn, kDomain, email, kPfx);
        });
    }
    for (const auto& e : errs) ASSERT_FALSE(e) << email << ": " << e.Text();
    // A fresh email each round gives the race a mailbox that does not exist yet.
    EXPECT_EQ(Count("select count(*) from mailboxes where email = $1", {email}), 1);
  }
}

TEST_F(Registry, ConcurrentFirstUseOfANewFlagName) {
  Mailbox(kPfx, {"INBOX"});
  std::vector<Error> errs(8);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] { errs[i] = Add(kPfx, "INBOX", {i % 2 ? "$Label" : "$LABEL", "\\Seen"}); });
  }
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_flag\" where lower(name) = '$label'", kPfx)), 1);
  EXPECT_EQ(Count(fmt::format("select count(distinct flags) from \"{}_message_flag\"", kPfx)), 1);
  EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, "INBOX"), 8u);
}

// A folder's opening reads an existing folder's row and does not write it: a transaction
// that holds the row to its commit (a delivery's group) does not hold up the opening, which
// counts the committed messages; a missing folder is made for a registered mailbox only.
TEST_F(Registry, OpeningAFolderReadsItsRowAndMakesAMissingOneForARegisteredMailbox) {
  Mailbox(kPfx, {"INBOX"});
  ASSERT_FALSE(Add(kPfx, "INBOX", {}));
  {
    auto conn = pools->Get(c, kDomain);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(RegisterMbox(c, **conn, kDomain, "user@d.test", kPfx));
  }
  auto group = Connect();
  ASSERT_TRUE(group);
  // The update takes INBOX's row, and the uncommitted insert adds a message that the opening must
  // not count.
  ASSERT_TRUE(group->Exec(c, "begin"));
  ASSERT_TRUE(group->Exec(c, fmt::format("update \"{}_folder\" set version = version + 1 "
                                         "where name = 'INBOX'",
                                         kPfx)));
  ASSERT_TRUE(group->Exec(c, fmt::format("insert into \"{0}_message\"(folder_id, date, size) "
                                         "select id, 0, 1 from \"{0}_folder\" where name = "
                                         "'INBOX'",
                                         kPfx)));
  std::atomic<bool> done = false;
  Result<FolderOpening> opened;
  std::thread open([&] {
    opened = OpenFolder(c, *pools, kDomain, kPfx, "INBOX", false, "user@d.test");
    done = true;
  });
  ::pgsql::testing::AwaitDoneOrBlocked(c, *admin_, done);
  const bool waited = !done;
  ASSERT_TRUE(group->Exec(c, "rollback"));
  open.join();
  EXPECT_FALSE(waited);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->registered);
  EXPECT_EQ(opened->count, 1u);

  struct Case {
    std::string folder, email;
    bool registered;
    int64_t rows;  // of the folder's name after the opening
  } cases[] = {
      {"Work", "user@d.test", true, 1},
      {"Gone", "gone@d.test", false, 0},
  };
  for (const auto& k : cases) {
    auto r = OpenFolder(c, *pools, kDomain, kPfx, k.folder, false, k.email);
    ASSERT_TRUE(r) << k.folder;
    EXPECT_EQ(r->registered, k.registered) << k.folder;
    EXPECT_EQ(r->count, 0u) << k.folder;
    EXPECT_EQ(
        Count(fmt::format("select count(*) from \"{}_folder\" where name = $1", kPfx), {k.folder}),
        k.rows)
        << k.folder;
  }
}

TEST_F(Registry, PrefixesOtherThanTheSystemsAreRefusedBeforeAnySql) {
  for (const std::string& bad : std::vector<std::string>{"", "sh_fol2", "SH_FOL", std::string(40, 'A'), std::string(39, 'a'),
                                std::string(40, 'a') + "\"; drop table mailboxes; --",
                                std::string(40, 'g')}) {
    // An unknown domain would fail at Get: the prefix check comes first.
    EXPECT_TRUE(commerr::Is(GetFlags(c, *pools, "unknown.test", bad).error(), ErrBadPrefix)) << bad;
    EXPECT_TRUE(commerr::Is(AddMsg(c, *pools, "unknown.test", bad, "INBOX", 0, 0, {}, {}, {}, {},
                                   "", "", "", ""),
                            ErrBadPrefix));
    EXPECT_TRUE(commerr::Is(AddFolder(c, *pools, "unknown.test", bad, "x", false), ErrBadPrefix));
  }
  EXPECT_TRUE(Stmt("{p}", "sh_fol"));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
