/*
 * Tests the two action tables and the dispatchers that use them. The first test checks that every
 * mailbox-user entry is either one of the user's own pages or a shared page bound to the very same
 * handler as the administrator entry, that every shared administrator entry also exists for users,
 * and pins both table sizes. The second test runs Do and UserDo over a small table of Unavailable
 * pages to watch how the session domain is set, then sends unknown names to the real tables.
 */
#include "ctl_ng/actions/actions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ctl_ng::actions {
namespace {

// The mailbox-user table shares these with the administrator table.
bool Shared(const std::string& a) {
  if (a.rfind("sf_", 0) == 0) return true;
  if (a == "calendars" || a == "books" || a.rfind("books_", 0) == 0) return true;
  return a.rfind("cals_", 0) == 0 && a != "cals_domains" && a != "cals_settings" &&
         a != "cals_settings_update";
}

TEST(ActionTablesTest, SharedEntriesUseTheSameHandlers) {
  const std::set<std::string> own = {"main",
                                     "rules",
                                     "rule_edit",
                                     "rule_edit_process",
                                     "rule_delete",
                                     "rule_move",
                                     "rule_enable",
                                     "recovery_settings",
                                     "recovery_settings_update",
                                     "cals_shared_list",
                                     "books_shared_list"};
  for (const auto& [name, fn] : UserList()) {
    // The two shared-list names match the prefix rules yet are the user's own handlers, so they
    // are exempt from the "own must not look shared" check and skip the handler comparison.
    if (own.count(name)) {
      EXPECT_FALSE(Shared(name) && name != "cals_shared_list" && name != "books_shared_list")
          << name;
      continue;
    }
    ASSERT_TRUE(Shared(name)) << name << " is neither shared nor the user's own";
    auto it = List().find(name);
    ASSERT_NE(it, List().end()) << name;
    // Compares function pointers, so a shared page must be the same handler in both tables, not
    // just a page of the same name.
    EXPECT_EQ(it->second, fn) << name;
  }
  for (const auto& [name, fn] : List())
    if (Shared(name)) {
      EXPECT_TRUE(UserList().count(name)) << name;
    }
  EXPECT_FALSE(UserList().count("shared_folder_domains"));
  EXPECT_FALSE(UserList().count("cals_settings"));
  EXPECT_TRUE(UserList().count("books_domains"));
  // Adding or removing an action in either table changes these counts, which must then be updated
  // here.
  EXPECT_EQ(List().size(), 127u);
  EXPECT_EQ(UserList().size(), 58u);
}

TEST(DispatchTest, DomainRulesAndUnknownActions) {
  // Pages that need no pass context, so only the dispatch is under test.
  const Table pages = {{"settings", Unavailable}, {"main", Unavailable}};
  structs::Session s;
  // Do copies the posted "mail_domain" into s.Domain; with the key removed it sets an empty
  // domain, overwriting "stale".
  Params p{{"mail_domain", "example.test"}};
  auto r = Do(pages, ctx::Background(), s, "settings", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "Ошибка");
  EXPECT_EQ(s.Domain, "example.test");

  p.erase("mail_domain");
  s.Domain = "stale";
  ASSERT_TRUE(Do(pages, ctx::Background(), s, "settings", p));
  EXPECT_EQ(s.Domain, "");

  s.Domain = "own.test";
  p["mail_domain"] = "other.test";
  // UserDo ignores a posted "mail_domain" and keeps the user's own domain.
  ASSERT_TRUE(UserDo(pages, ctx::Background(), s, "main", p));
  EXPECT_EQ(s.Domain, "own.test");

  // Lookup is exact and case-sensitive: the empty name and "MAIN" fail, and
  // "shared_folder_domains" is absent from the user table.
  for (const char* unknown : {"", "no_such_page", "MAIN", "shared_folder_domains"}) {
    auto u = UserDo(ctx::Background(), s, unknown, p);
    ASSERT_FALSE(u) << unknown;
    EXPECT_TRUE(commerr::Is(u.error(), ErrNoSuchAction));
  }
  // "rules" is a mailbox-user page, so the administrator dispatcher rejects it.
  EXPECT_TRUE(commerr::Is(Do(ctx::Background(), s, "rules", p).error(), ErrNoSuchAction));
}

}  // namespace
}  // namespace ctl_ng::actions
