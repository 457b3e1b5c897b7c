/*
 * Runs the shared-folder queries and the sql registry functions against a PostgreSQL domain
 * database from the PgDomain fixture. Each test is skipped when that environment is unavailable.
 * The tests cover matching names against the configured shared root and merging groups across
 * sources with one failing. They also cover ordering and deduplication of the visible list and
 * access that follows grants and revocations at once. The registry test checks creators, grants,
 * deletion, paging across domains and the refusal of a name held by another domain.
 */
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"

#include <gmock/gmock.h>

#include "libs/helpers/imap_utf7.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"

namespace plugins::modules::mailstorage::pgsql2::shared_folders {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testenv::kDomain;
using testenv::kRoot;

class Shared : public testenv::PgDomain {
 public:
  // After a skip the pool is never touched. Otherwise fetching the pool for kDomain has to succeed
  // before any test runs.
  void SetUp() override {
    PgDomain::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(pools->Get(c, kDomain));
  }
  pool::Pool& p() { return *pools; }
};

// An empty root falls back to the default shared root (dflt). A set root replaces the default
// entirely, and the match is a case-sensitive byte prefix ending in ".".
TEST_F(Shared, NameUnderTheSharedRoot) {
  const std::string dflt = helpers::ToImap4Utf7("Общие папки");
  struct Case {
    std::string root, name;
    bool shared;
    std::string rest;
  } cases[] = {
      {"", dflt + ".Team", true, "Team"},
      {"", dflt + ".Team.Sub", true, "Team.Sub"},
      {"", dflt, false, dflt},
      {"", dflt + ".", true, ""},
      {"", dflt + "X.Team", false, dflt + "X.Team"},
      {"", "Team", false, "Team"},
      {"Shared", "Shared.A", true, "A"},
      {"Shared", "shared.A", false, "shared.A"},
      {"Shared", dflt + ".A", false, dflt + ".A"},
  };
  for (const auto& k : cases) {
    Set("SharedRoot", k.root);
    auto r = NameIsSharedSubfolder(c, kRoot, kDomain, k.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, k.shared) << k.root << " / " << k.name;
    EXPECT_EQ(r->second, k.rest) << k.root << " / " << k.name;
  }
}

// Source b fails, so only its groups are lost. "sales" comes from both a and c and is kept once,
// at its first place.
TEST_F(Shared, GroupsFromEverySourceAFailingOneDropsOnlyItsOwn) {
  Source("a", {{"bob@d.test", {"staff", "sales"}}});
  Source("b", {}, /*fail=*/true);
  Source("c", {{"bob@d.test", {"sales", "ops"}}});
  auto g = UserGroups(c, kDomain, "bob@d.test");
  ASSERT_TRUE(g);
  EXPECT_THAT(*g, ElementsAre("staff", "sales", "ops"));
  auto none = UserGroups(c, kDomain, "nobody@d.test");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  // Granted to the address and to a group: seen once; sorted by readable name.
  const std::string b = helpers::ToImap4Utf7("Бета"), a = helpers::ToImap4Utf7("Альфа");
  // Zed goes to group ops and the second name to bob directly and to staff. The first name goes to
  // sales, and Nope goes to group other, which bob lacks.
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "ann@d.test", "Zed", "ops", ""));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "ann@d.test", b, "", "bob@d.test"));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "ann@d.test", b, "staff", ""));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "ann@d.test", a, "sales", ""));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "ann@d.test", "Nope", "other", ""));
  const std::string root = helpers::ToImap4Utf7("Общие папки") + ".";
  auto list = List(c, p(), kRoot, kDomain, "bob@d.test");
  ASSERT_TRUE(list);
  // Sorting is by readable name in byte order. "Zed" is ASCII and sorts before the multibyte
  // Cyrillic names, and the second name is listed once despite two grants.
  EXPECT_THAT(*list, ElementsAre(root + "Zed", root + a, root + b));
  EXPECT_TRUE(*HasSharedFolderAccess(c, p(), kDomain, "Zed", "bob@d.test"));
  EXPECT_FALSE(*HasSharedFolderAccess(c, p(), kDomain, "Nope", "bob@d.test"));
  // ann holds no grant on Nope yet still has access, as the one who created it.
  EXPECT_TRUE(*HasSharedFolderAccess(c, p(), kDomain, "Nope", "ann@d.test"));
  // A revocation counts at the next question.
  ASSERT_FALSE(sql::AdmDeleteSharedFolderAccess(c, p(), kDomain, "Zed", "ops", ""));
  EXPECT_FALSE(*HasSharedFolderAccess(c, p(), kDomain, "Zed", "bob@d.test"));
}

TEST_F(Shared, Registry) {
  auto owner = [&](const std::string& n) {
    // A folder's owner row is the one with both group_access and email_access empty.
    return Column("select creator from shared_folder_access where name = $1 and "
                  "group_access = '' and email_access = ''",
                  {n});
  };
  // Creating again keeps the first creator; a grant carries the folder's creator.
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, p(), kDomain, "ann@d.test", "F"));
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, p(), kDomain, "bob@d.test", "F"));
  EXPECT_THAT(owner("F"), ElementsAre("ann@d.test"));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "admin", "F", "", "bob@d.test"));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "admin", "F", "", "bob@d.test"));
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "admin", "F", "g1", ""));
  // Three rows carry ann as creator: the owner row, bob's grant (adding it twice made no second
  // row) and the g1 grant.
  EXPECT_EQ(Count("select count(*) from shared_folder_access where name = 'F' and "
                  "creator = 'ann@d.test'"),
            3);
  EXPECT_TRUE(sql::AdmIsSharedFolderOwner(c, p(), kDomain, "F", "ann@d.test").value_or(false));
  // value_or(true) makes a failing call fail the check instead of passing as "absent".
  EXPECT_FALSE(sql::AdmSharedFolderExists(c, p(), kDomain, "G").value_or(true));
  // The first grant on an unknown name creates it with the granting creator.
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(c, p(), kDomain, "carl@d.test", "G", "g1", ""));
  EXPECT_THAT(owner("G"), ElementsAre("carl@d.test"));
  // sh_fol_folder holds one row per folder name.
  EXPECT_EQ(Count("select count(*) from sh_fol_folder where name in ('F', 'G')"), 2);
  // The ACL of the creator lists every grant in one record.
  auto acl = sql::GetSharedFoldersACL(c, p(), kDomain, "ann@d.test", {});
  ASSERT_TRUE(acl);
  ASSERT_EQ(acl->size(), 1u);
  EXPECT_THAT((*acl)[0].Emails, ElementsAre("bob@d.test"));
  EXPECT_THAT((*acl)[0].Groups, ElementsAre("g1"));
  // Revoking everything keeps the owner; delete removes the rows and the folder.
  ASSERT_FALSE(sql::AdmDeleteAllSharedFolderAccesses(c, p(), kDomain, "F"));
  EXPECT_TRUE(sql::AdmSharedFolderExists(c, p(), kDomain, "F").value_or(false));
  EXPECT_TRUE(sql::AdmIsSharedFolderOwner(c, p(), kDomain, "F", "ann@d.test").value_or(false));
  // Revoking on a name that does not exist is not an error.
  ASSERT_FALSE(sql::AdmDeleteSharedFolderAccess(c, p(), kDomain, "Unknown", "g", ""));
  ASSERT_FALSE(sql::AdmDeleteSharedFolder(c, p(), kDomain, "F"));
  EXPECT_FALSE(sql::AdmSharedFolderExists(c, p(), kDomain, "F").value_or(true));
  EXPECT_EQ(Count("select count(*) from sh_fol_folder where name = 'F'"), 0);

  // Lists: owner rows of every domain, paged, with a total; one folder's grants.
  PutDomain("e.test");
  ASSERT_FALSE(sql::AdmCreateSharedFolder(c, p(), "e.test", "eve@e.test", "H"));
  // Across domains only G and H remain after F's deletion, so the total is 2 while the page holds
  // one row.
  auto all = sql::AdmGetSharedFoldersNamesWithOwners(c, p(), kDomain, "", false, {"", 1, 1});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 2);
  EXPECT_EQ(all->Rows.size(), 1u);
  auto mine = sql::AdmGetSharedFoldersNamesWithOwners(c, p(), kDomain, "carl@d.test", true, {});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->Rows.size(), 1u);
  EXPECT_EQ(mine->Rows[0].CName, "G");
  // With the last flag false, G, which has only a group grant, comes back with no Folder.
  auto one = sql::AdmGetSharedFolder(c, p(), kDomain, "G", "", false, true, {});
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->Folder);
  EXPECT_THAT(one->Folder->Groups, ElementsAre("g1"));
  auto noEmails = sql::AdmGetSharedFolder(c, p(), kDomain, "G", "", false, false, {});
  ASSERT_TRUE(noEmails);
  EXPECT_FALSE(noEmails->Folder);

  // The folder rows carry no domain: another domain of the database cannot take the name.
  for (auto err : {sql::AdmCreateSharedFolder(c, p(), kDomain, "bob@d.test", "H"),
                   sql::AdmAddSharedFolderAccess(c, p(), kDomain, "bob@d.test", "H", "g", "")})
    EXPECT_TRUE(commerr::Is(err, sql::ErrSharedFolderOtherDomain));
  EXPECT_FALSE(sql::AdmSharedFolderExists(c, p(), kDomain, "H").value_or(true));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::shared_folders
