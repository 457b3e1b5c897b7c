// The calendar and address-book registries on the shared test server: one fixture of 25
// collections and one table of list requests, run for both kinds.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "plugins/modules/mailstorage/pgsql2/sql/books.h"
#include "plugins/modules/mailstorage/pgsql2/sql/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using osteltypes::Pagination;
using testenv::kDomain;
using Strings = std::vector<std::string>;

// One access row as the tests write and read it.
struct Grant {
  // The collection id the row belongs to; AccessOf copies the six fields in this order into the
  // kind's access type, with owner and group as the two flags.
  int64_t id;
  std::string domain, to;
  bool owner;
  std::string perm;
  bool group;
};

// A listed page as text: "name" rows (owned lists), "name|owner|permissions" (reachable
// lists) or "access_to|permissions|group" (grant lists), sorted, and the total.
struct Listed {
  Strings rows;
  // Stays -1 when the call failed, so a failed listing never passes an expected total of 0.
  int64_t total = -1;
  std::vector<osteltypes::Time> times;  // in the order of the page
};

// Turns a page into text through show and records a test failure when the call failed. UpdatedAt
// is collected only when the row type has that field, and it is collected before the sort, so
// times stay in page order. The rows themselves are sorted so that expectations do not depend on
// the SQL order.
template <class R, class Fn>
Listed Show(const Result<Page<R>>& page, Fn show) {
  Listed out;
  EXPECT_TRUE(page) << page.error().Text();
  if (!page) return out;
  for (const auto& r : page->Rows) {
    out.rows.push_back(show(*r));
    // The requires-expression is checked at compile time for each row type; a type without
    // UpdatedAt compiles to no push at all.
    if constexpr (requires { r->UpdatedAt; }) out.times.push_back(r->UpdatedAt);
  }
  std::sort(out.rows.begin(), out.rows.end());
  out.total = page->Total;
  return out;
}

// The operations of one kind of collection, with the SQL names the checks read directly.
struct KindOps {
  // The suffix of each instantiated test name; items, access and key are spliced into the raw SQL
  // checks (Rows, Times and the delete counts), with key being the access table's column that
  // refers to the collection.
  const char* name;
  const char* items;
  const char* access;
  const char* key;
  // Creates a collection with its owner row and returns its id.
  std::function<int64_t(const Context&, Pool&, const std::string& domain, const std::string& owner,
                        const std::string& name)>
      add;
  std::function<Error(const Context&, Pool&, const Grant&)> grant, regrant, revoke;
  // Per the cases below, an id of 0 lists every match and a nonzero id narrows the list to that
  // one collection.
  std::function<Listed(const Context&, Pool&, const std::string& user, int64_t id,
                       const Pagination&)>
      own;
  std::function<Listed(const Context&, Pool&, const std::string& user, const Strings& groups,
                       int64_t id, const Pagination&)>
      reach;
  // The flag picks group grants (true) or address grants (false).
  std::function<Listed(const Context&, Pool&, int64_t id, bool groups, const Pagination&)> grants;
  std::function<Error(const Context&, Pool&, int64_t id)> del;
  std::function<Error(const Context&, Pool&, int64_t id, const osteltypes::Time&)> touch;
};

// Brace-initialises the access type in declaration order, so it relies on that type's first six
// members matching Grant's order.
template <class A>
A AccessOf(const Grant& g) {
  return A{g.id, g.domain, g.to, g.owner, g.perm, g.group};
}

// The operations of one kind, by name.
struct CalendarOps {
  using Item = osteltypes::Calendar;
  using Access = osteltypes::CalendarAccess;
  // Pointers to the calendar functions. BookOps uses the same member names, so Make<O> builds a
  // KindOps for either kind unchanged.
  static constexpr auto Add = CalsAddCalendar;
  static constexpr auto Grant = CalsAddCalendarAccess;
  static constexpr auto Regrant = CalsUpdateCalendarAccess;
  static constexpr auto Revoke = CalsDeleteCalendarAccess;
  static constexpr auto Own = CalsGetUserCalendars;
  static constexpr auto Reach = CalsGetSharedCalendars;
  static constexpr auto Grants = CalsGetCalendarAccess;
  static constexpr auto Delete = CalsDeleteCalendar;
  static constexpr auto Touch = CalsUpdateCalendarUpdatedAt;
};

struct BookOps {
  using Item = osteltypes::Book;
  using Access = osteltypes::BookAccess;
  static constexpr auto Add = BooksAddBook;
  static constexpr auto Grant = BooksAddBookAccess;
  static constexpr auto Regrant = BooksUpdateBookAccess;
  static constexpr auto Revoke = BooksDeleteBookAccess;
  static constexpr auto Own = BooksGetUserBooks;
  static constexpr auto Reach = BooksGetSharedBooks;
  static constexpr auto Grants = BooksGetBookAccess;
  static constexpr auto Delete = BooksDeleteBook;
  static constexpr auto Touch = BooksUpdateBookUpdatedAt;
};

// Adapts each static function of O to the common KindOps signatures. Every lambda except change's
// result captures nothing, and each fixes the domain to kDomain where the call takes one.
template <class O>
KindOps Make(const char* name, const char* items, const char* access, const char* key) {
  using A = typename O::Access;
  // change wraps an access-taking function into one taking a Grant, so grant, regrant and revoke
  // share one test shape.
  auto change = [](auto op) {
    return [op](const Context& c, Pool& p, const Grant& g) { return op(c, p, AccessOf<A>(g)); };
  };
  return KindOps{
      name,
      items,
      access,
      key,
      [](const Context& c, Pool& p, const std::string& d, const std::string& owner,
         const std::string& n) {
        typename O::Item item;
        item.Name = n;
        // The owner row passed with the new item: owner flag set, "all" rights, address kind, id
        // 0.
        A a{0, d, owner, true, "all", false};
        EXPECT_FALSE(O::Add(c, p, item, a));
        // The id read from item after Add; the fixture uses it as the new collection's id.
        return item.Id;
      },
      change(O::Grant),
      change(O::Regrant),
      change(O::Revoke),
      [](const Context& c, Pool& p, const std::string& user, int64_t id, const Pagination& pg) {
        return Show(O::Own(c, p, kDomain, user, id, pg), [](const auto& item) {
          // Owned listings are expected to come back with an empty change time.
          EXPECT_EQ(item.UpdatedAt, osteltypes::Time{});
          return item.Name;
        });
      },
      [](const Context& c, Pool& p, const std::string& user, const Strings& groups, int64_t id,
         const Pagination& pg) {
        // Reachable rows become "name|owner|permissions", the form the expectations compare.
        return Show(O::Reach(c, p, kDomain, user, groups, id, pg),
                    [](const auto& s) { return s.Name + "|" + s.Owner + "|" + s.Permissions; });
      },
      [](const Context& c, Pool& p, int64_t id, bool groups, const Pagination& pg) {
        return Show(O::Grants(c, p, kDomain, id, groups, pg), [](const A& a) {
          return fmt::format("{}|{}|{}", a.AccessTo, a.Permissions,
                             a.IsGroup ? "group" : "address");
        });
      },
      [](const Context& c, Pool& p, int64_t id) { return O::Delete(c, p, kDomain, id); },
      [](const Context& c, Pool& p, int64_t id, const osteltypes::Time& at) {
        // Only the id and the change time are set; the rest of the item stays default.
        typename O::Item item;
        item.Id = id;
        item.UpdatedAt = at;
        return O::Touch(c, p, kDomain, item);
      }};
}

// The parameter values of the suite; each test reads its tables and operations through k().
const KindOps kCalendars =
    Make<CalendarOps>("calendars", "cals_calendars", "cals_calendars_access", "cal_id");
const KindOps kBooks = Make<BookOps>("books", "books_books", "books_books_access", "book_id");

// Parameterised by a KindOps pointer, so every test runs once for calendars and once for books.
// The context c, pools, Sql, Count and PutDomainAlias come from testenv::MailDb.
class Collections : public testenv::MailDb, public ::testing::WithParamInterface<const KindOps*> {
 protected:
  const KindOps& k() const { return *GetParam(); }
  // ann owns "ann 01" to "ann 19", bob "bob 1" to "bob 5", carl of e.test one; the grants:
  //   ann 01: bob read, group team read (ann is in team)
  //   bob 1:  ann read, group team all
  //   bob 2:  groups team and staff read
  //   bob 3:  ann read
  //   bob 4:  group team read
  //   carl:   ann read (in d.test; its owner row is in e.test)
  void Fixture() {
    // Registers e.test before carl's collection is added under that domain.
    PutDomainAlias("e.test");
    // Zero padding keeps "ann 01" to "ann 19" in number order when sorted as text. With bob's 5
    // and carl's 1 this makes 25 collections.
    for (int i = 1; i <= 19; ++i)
      ann.push_back(k().add(c, *pools, kDomain, "ann@d.test", fmt::format("ann {:02}", i)));
    for (int i = 1; i <= 5; ++i)
      bob.push_back(k().add(c, *pools, kDomain, "bob@d.test", fmt::format("bob {}", i)));
    carl = k().add(c, *pools, "e.test", "carl@e.test", "carl");
    for (const Grant& g : {Grant{ann[0], kDomain, "bob@d.test", false, "read", false},
                           Grant{ann[0], kDomain, "team", false, "read", true},
                           Grant{bob[0], kDomain, "ann@d.test", false, "read", false},
                           Grant{bob[0], kDomain, "team", false, "all", true},
                           Grant{bob[1], kDomain, "team", false, "read", true},
                           Grant{bob[1], kDomain, "staff", false, "read", true},
                           Grant{bob[2], kDomain, "ann@d.test", false, "read", false},
                           Grant{bob[3], kDomain, "team", false, "read", true},
                           Grant{carl, kDomain, "ann@d.test", false, "read", false}})
      ASSERT_FALSE(k().grant(c, *pools, g));
  }
  // Every access row.
  std::string Rows() {
    // string_agg yields NULL on an empty table, hence the coalesce to ''. Ordering by the row text
    // makes two snapshots equal only when the rows are equal.
    return *Sql(fmt::format(
                    "select coalesce(string_agg(a::text, ';' order by a::text), '') from {} a",
                    k().access))
                .String(0, 0);
  }
  // The change time of every collection.
  std::string Times() {
    // Ordered by id, so two snapshots compare equal only when no change time moved.
    return *Sql(fmt::format("select string_agg(id || '@' || updated_at, ';' order by id) from {}",
                            k().items))
                .String(0, 0);
  }

  // Ids in creation order: ann[0] is "ann 01" and bob[4] is "bob 5".
  std::vector<int64_t> ann, bob;
  int64_t carl = 0;
};

TEST_P(Collections, PagedListsAndBestPermission) {
  Fixture();
  const Strings kTeam = {"team", "staff"};
  // Ann's own 19 collections in the reachable form, each with "all" rights.
  const Strings annOwn = [] {
    Strings s;
    for (int i = 1; i <= 19; ++i) s.push_back(fmt::format("ann {:02}|ann@d.test|all", i));
    return s;
  }();
  // Appends b and sorts, matching the sorted rows that Show returns.
  auto with = [](Strings a, Strings b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  // 19 own plus bob 1 to 4 plus carl gives 24; bob 5 has no grant. Bob 1 is read through ann's
  // address and "all" through team, and shows as "all".
  const Strings annReach =
      with(annOwn, {"bob 1|bob@d.test|all", "bob 2|bob@d.test|read", "bob 3|bob@d.test|read",
                    "bob 4|bob@d.test|read", "carl|carl@e.test|read"});
  struct Case {
    std::string what;
    std::function<Listed()> list;
    size_t rows;
    int64_t total;
    Strings exact;  // the rows themselves, when given
  };
  // Each helper returns a deferred call capturing its arguments by value, so the table is built
  // before any listing runs.
  auto reach = [&](std::string user, Strings groups, int64_t id, Pagination pg) {
    return [=, this] { return k().reach(c, *pools, user, groups, id, pg); };
  };
  auto own = [&](std::string user, int64_t id, Pagination pg) {
    return [=, this] { return k().own(c, *pools, user, id, pg); };
  };
  auto grants = [&](size_t which, bool groups, Pagination pg) {
    return [=, this] { return k().grants(c, *pools, bob[which], groups, pg); };
  };
  // Pagination is {search, page, size}. A page below 1 turns paging off; with paging on, a size of
  // 0 or less gives no rows. For example, page 3 of size 10 over 24 matches leaves 24 - 20 = 4
  // rows. "ANN 1" matches ann 10 to 19, 10 in all, so page 2 of size 4 holds ann 14 to 17. Without
  // groups, ann reaches only bob 1 and bob 3 through her address, both "read".
  const Case cases[] = {
      {"every reachable one once, best permission", reach("ann@d.test", kTeam, 0, {}), 24, 24,
       annReach},
      {"page number below 1: no paging", reach("ann@d.test", kTeam, 0, {"", -1, 5}), 24, 24, {}},
      {"first page", reach("ann@d.test", kTeam, 0, {"", 1, 10}), 10, 24, {}},
      {"last page", reach("ann@d.test", kTeam, 0, {"", 3, 10}), 4, 24, {}},
      // An empty page still counts every match.
      {"page past the end", reach("ann@d.test", kTeam, 0, {"", 4, 10}), 0, 24, {}},
      {"page size 0", reach("ann@d.test", kTeam, 0, {"", 1, 0}), 0, 24, {}},
      {"negative page size", reach("ann@d.test", kTeam, 0, {"", 1, -3}), 0, 24, {}},
      {"huge page", reach("ann@d.test", kTeam, 0, {"", INT64_MAX, INT64_MAX}), 0, 24, {}},
      {"search ignores case", reach("ann@d.test", kTeam, 0, {"BOB", 0, 0}), 4, 4, {}},
      {"search is no pattern", reach("ann@d.test", kTeam, 0, {"b_b %", 1, 3}), 0, 0, {}},
      {"search text stays data",
       reach("ann@d.test", kTeam, 0, {"'; drop table x; --", 0, 0}),
       0,
       0,
       {}},
      {"one by id, through address and group",
       reach("ann@d.test", kTeam, bob[0], {}),
       1,
       1,
       {"bob 1|bob@d.test|all"}},
      {"without groups",
       reach("ann@d.test", {}, 0, {"bob", 0, 0}),
       2,
       2,
       {"bob 1|bob@d.test|read", "bob 3|bob@d.test|read"}},
      {"owner holding a grant sees own once",
       reach("ann@d.test", {"team"}, ann[0], {}),
       1,
       1,
       {"ann 01|ann@d.test|all"}},
      {"other user",
       reach("bob@d.test", {}, 0, {"", 0, 0}),
       6,
       6,
       {"ann 01|ann@d.test|read", "bob 1|bob@d.test|all", "bob 2|bob@d.test|all",
        "bob 3|bob@d.test|all", "bob 4|bob@d.test|all", "bob 5|bob@d.test|all"}},
      {"reached in another domain only", reach("carl@e.test", {}, 0, {}), 0, 0, {}},
      {"owned", own("ann@d.test", 0, {}), 19, 19, {}},
      {"owned, searched and paged",
       own("ann@d.test", 0, {"ANN 1", 2, 4}),
       4,
       10,
       {"ann 14", "ann 15", "ann 16", "ann 17"}},
      {"owned by id", own("bob@d.test", bob[4], {}), 1, 1, {"bob 5"}},
      {"another's by id", own("ann@d.test", bob[0], {}), 0, 0, {}},
      {"address grants, owner row never", grants(0, false, {}), 1, 1, {"ann@d.test|read|address"}},
      {"group grants", grants(1, true, {}), 2, 2, {"staff|read|group", "team|read|group"}},
      {"group grants searched", grants(1, true, {"TE", 0, 0}), 1, 1, {"team|read|group"}},
      {"group grants paged", grants(1, true, {"", 2, 1}), 1, 2, {}},
      {"group grants past the last page", grants(1, true, {"", 3, 1}), 0, 2, {}},
      {"no grants", grants(4, false, {}), 0, 0, {}},
  };
  // SCOPED_TRACE labels each failure with its case; an empty exact list checks only the counts.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Listed got = t.list();
    EXPECT_EQ(got.rows.size(), t.rows);
    EXPECT_EQ(got.total, t.total);
    if (!t.exact.empty()) {
      EXPECT_EQ(got.rows, t.exact);
    }
  }
}

// "%", "_" and "\" in a filter are the characters themselves, in names and in grantees.
TEST_P(Collections, FilterKeepsTheEntriesHoldingItsText) {
  // Holds dave's first collection ("50% off"), which receives every grant below.
  int64_t first = 0;
  // Pairs that a LIKE pattern would confuse: "5_0" against "500", "%" as a wildcard, and "\"
  // against "ab".
  for (const char* name : {"50% off", "5_0 off", "500 off", "a\\b", "ab"}) {
    int64_t id = k().add(c, *pools, kDomain, "dave@d.test", name);
    if (!first) first = id;
  }
  for (const char* to : {"x_y@d.test", "xzy@d.test", "x%y@d.test"})
    ASSERT_FALSE(k().grant(c, *pools, {first, kDomain, to, false, "read", false}));
  struct Case {
    std::string search;
    Strings names, grantees;
  } cases[] = {
      {"%", {"50% off"}, {"x%y@d.test|read|address"}},
      {"_", {"5_0 off"}, {"x_y@d.test|read|address"}},
      {"5_0", {"5_0 off"}, {}},
      {"0%", {"50% off"}, {}},
      {"\\", {"a\\b"}, {}},
      {"X_Y", {}, {"x_y@d.test|read|address"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.search);
    Listed owned = k().own(c, *pools, "dave@d.test", 0, {t.search, 0, 0});
    EXPECT_EQ(owned.rows, t.names);
    EXPECT_EQ(owned.total, int64_t(t.names.size()));
    // The grant list is paged (page 1, size 10), so both the unpaged and the paged filter paths
    // are covered.
    Listed granted = k().grants(c, *pools, first, false, {t.search, 1, 10});
    EXPECT_EQ(granted.rows, t.grantees);
    EXPECT_EQ(granted.total, int64_t(t.grantees.size()));
  }
}

TEST_P(Collections, GrantsWriteOnlyNewKeysAndLeaveTheOwnerRowAndChangeTime) {
  Fixture();
  // In the fixture, bob[2] holds exactly one grant: ann's address with "read".
  const int64_t id = bob[2];  // bob owns it; ann reads it
  const std::string before = Rows(), times = Times();
  // Each grant below names a grantee already present (ann, or bob as owner). Rows() still equals
  // before at the check below, so an existing row keeps its rights and its kind through grant.
  for (const Grant& g : {
           Grant{id, kDomain, "ann@d.test", false, "all", true},    // a group named like ann
           Grant{id, kDomain, "ann@d.test", false, "all", false},   // ann again, other rights
           Grant{id, kDomain, "bob@d.test", false, "read", false},  // the owner's address
       })
    ASSERT_FALSE(k().grant(c, *pools, g));
  // Neither the owner's row nor its rights move through the grant operations.
  ASSERT_FALSE(k().regrant(c, *pools, {id, kDomain, "bob@d.test", false, "read", false}));
  ASSERT_FALSE(k().revoke(c, *pools, {id, kDomain, "bob@d.test", false, "", false}));
  // A grant of the group kind does not name the address grant.
  ASSERT_FALSE(k().regrant(c, *pools, {id, kDomain, "ann@d.test", false, "all", true}));
  ASSERT_FALSE(k().revoke(c, *pools, {id, kDomain, "ann@d.test", false, "", true}));
  EXPECT_EQ(Rows(), before);

  // Regrant of the address row is the one change here that takes effect: ann's "read" becomes
  // "all".
  ASSERT_FALSE(k().regrant(c, *pools, {id, kDomain, "ann@d.test", false, "all", false}));
  // Without groups, ann reaches bob 3 only through that address row.
  EXPECT_EQ(k().reach(c, *pools, "ann@d.test", {}, id, {}).rows, Strings{"bob 3|bob@d.test|all"});
  ASSERT_FALSE(k().revoke(c, *pools, {id, kDomain, "ann@d.test", false, "", false}));
  EXPECT_EQ(k().reach(c, *pools, "ann@d.test", {}, id, {}).total, 0);
  // Times was taken before any grant, regrant or revoke above.
  EXPECT_EQ(Times(), times) << "grants never touch the change time";
}

TEST_P(Collections, DeleteTakesEveryAccessRowAndChangeTimeKeepsTheMicrosecond) {
  Fixture();
  // bob[0] is "bob 1", whose access rows include ann's address and the team group.
  ASSERT_FALSE(k().del(c, *pools, bob[0]));
  EXPECT_EQ(
      Count(fmt::format("select count(*) from {} where {} = $1", k().access, k().key), {bob[0]}),
      0);
  EXPECT_EQ(Count(fmt::format("select count(*) from {} where id = $1", k().items), {bob[0]}), 0);
  // Of bob 2 to bob 5, only bob 5 has no grant reaching ann, so 3 remain.
  EXPECT_EQ(k().reach(c, *pools, "ann@d.test", {"team", "staff"}, 0, {"bob", 0, 0}).total, 3);
  // A new collection never takes the old id.
  EXPECT_GT(k().add(c, *pools, kDomain, "bob@d.test", "bob 6"), carl);

  // Deleting an absent one succeeds without change.
  const std::string before = Rows() + Times();
  // No collection was created with this id in the fixture.
  ASSERT_FALSE(k().del(c, *pools, 999999));
  EXPECT_EQ(Rows() + Times(), before);

  using namespace std::chrono;
  osteltypes::Time at;
  // The value has six fractional digits, so any rounding below the microsecond in the write or the
  // read would show.
  at.At = system_clock::time_point(microseconds(1700000000123457));
  ASSERT_FALSE(k().touch(c, *pools, bob[1], at));
  // Reachable rows carry UpdatedAt, so Show collects the one time for bob's own collection by id.
  auto shared = k().reach(c, *pools, "bob@d.test", {}, bob[1], {});
  ASSERT_EQ(shared.times.size(), 1u);
  EXPECT_EQ(shared.times[0].At, at.At) << "read back as the same instant";
  // Reads the stored column directly, so the check does not rest only on the round trip through
  // the library.
  EXPECT_EQ(*Sql(fmt::format("select (extract(epoch from updated_at) * 1000000)::bigint::text "
                             "from {} where id = $1",
                             k().items),
                 {bob[1]})
                 .String(0, 0),
            "1700000000123457");
}

// The test-name suffix is each kind's name, "calendars" or "books".
INSTANTIATE_TEST_SUITE_P(Kinds, Collections, ::testing::Values(&kCalendars, &kBooks),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
