/*
 * Drives the address-book and shared-folder facades against two fake mail storages. a.test is kept
 * by "pgStorage", which answers have_shared_folders with true, and b.test by "maildirStorage",
 * which answers false. Each test scripts the fake's actions with Answer (a fixed value) or Fail
 * (ErrFakeFailure), or with a lambda of its own. It then reads back, through Calls and CallsOf,
 * which actions ran and with which arguments. Besides argument passing, the tests pin how each
 * facade treats a failure, a domain with no storage and an answer of an unexpected kind: as an
 * error, as an empty value or as no value.
 */
#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/mailstorage/books.h"
#include "plugins/actions/mailstorage/shared_folders.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::mailstorage {
namespace {

using namespace osteltypes;  // NOLINT: records and kinds throughout
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeStorage;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

class CollectionsTest : public ::testing::Test {
 protected:
  CollectionsTest() {
    // The storage names given here are the names the fakes below are registered under, which is
    // how each domain's actions reach its own fake.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"a.test", "pgStorage", "PostgreSQL"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"b.test", "maildirStorage", "Maildir"}));
    Answer(*pg_, "have_shared_folders", Flag{true});
    Answer(*md_, "have_shared_folders", Flag{false});
  }
  static void Answer(FakeStorage& p, const std::string& action, std::any v) {
    // The lambda keeps its own copy of v, so every call to the action returns the same value.
    p.actions[action] = [v](const auto&, auto&) -> Result<std::any> { return v; };
  }
  static void Fail(FakeStorage& p, const std::string& action) {
    p.actions[action] = [](const auto&, auto&) -> Result<std::any> {
      return commerr::Err(ErrFakeFailure);
    };
  }
  // env_ is declared first because c_ refers into it and both fakes are added to it; members are
  // set up in declaration order.
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeStorage> pg_ = env_.Add(std::make_shared<FakeStorage>("pgStorage"));
  std::shared_ptr<FakeStorage> md_ = env_.Add(std::make_shared<FakeStorage>("maildirStorage"));
};

// Builds a record with a given id. Owner is set only for record types that have that member, so
// the same helper serves Book and SharedBook.
template <class R>
std::shared_ptr<R> WithId(int64_t id, const std::string& owner = "") {
  auto r = std::make_shared<R>();
  r->Id = id;
  if constexpr (requires { r->Owner; }) r->Owner = owner;
  return r;
}

TEST_F(CollectionsTest, BookActionsCarryTheirArguments) {
  Answer(*pg_, "books_add_book", std::any());
  Answer(*pg_, "books_update_book", std::any());
  // NoRecord makes GetUserBook succeed with an empty record, which the checks below rely on.
  Answer(*pg_, "books_get_user_book", NoRecord{});
  Book b;
  b.Id = 5;
  b.Name = "Friends";
  ASSERT_FALSE(AddUserBook(c_, "a.test", "u@a.test", "Work"));
  ASSERT_FALSE(UpdateUserBook(c_, "a.test", "u@a.test", b));
  auto none = GetUserBook(c_, "a.test", "u@a.test", 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto calls = pg_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::any_cast<Text>(calls[0].do_args["domain"]), "a.test");
  EXPECT_EQ(std::any_cast<Text>(calls[0].do_args["name"]), "Work");
  EXPECT_EQ(std::any_cast<Id>(calls[1].do_args["book_id"]).v, 5);
  EXPECT_EQ(std::any_cast<Text>(calls[1].do_args["name"]), "Friends");
  EXPECT_EQ(std::any_cast<Id>(calls[2].do_args["book_id"]).v, 9);
  // A storage without address books: "action not found", traced.
  EXPECT_TRUE(commerr::Is(AddUserBook(c_, "b.test", "u@b.test", "x"), ErrDoActionNotFound));
  EXPECT_TRUE(commerr::Is(GetUserBooks(c_, "b.test", "u", "", 1, 10).error(), ErrDoActionNotFound));
}

TEST_F(CollectionsTest, DeletesOverAPage) {
  RecordList<BookAccess> grants;
  for (const char* who : {"x@a.test", "y@a.test", "z@a.test"}) {
    auto g = std::make_shared<BookAccess>();
    g->AccessTo = who;
    grants.push_back(g);
  }
  Answer(*pg_, "books_get_book_access", PaginationResult{grants, 3});
  Answer(*pg_, "books_delete_book_access", std::any());
  // A single named grantee is revoked with one delete and no listing of grants.
  ASSERT_FALSE(kBookGrants.Revoke(c_, "a.test", 4, {"only@a.test"}, "", 1, 10));
  EXPECT_EQ(pg_->CallsOf("books_delete_book_access").size(), 1u);
  EXPECT_TRUE(pg_->CallsOf("books_get_book_access").empty());
  pg_->ClearCalls();
  // Here no grantee is named, so the grants on the page are listed and each of the three is
  // deleted. The checks below show that each delete carries the grantee's name and the group flag
  // given here.
  ASSERT_FALSE(kBookGrants.Revoke(c_, "a.test", 4, {"", true}, "", 1, 10));
  auto dels = pg_->CallsOf("books_delete_book_access");
  ASSERT_EQ(dels.size(), 3u);
  EXPECT_EQ(std::any_cast<Text>(dels[2].do_args["access_to"]), "z@a.test");
  EXPECT_TRUE(std::any_cast<Flag>(dels[2].do_args["is_group"]));

  Answer(*pg_, "books_get_user_books",
         PaginationResult{RecordList<Book>{WithId<Book>(1), WithId<Book>(2)}, 2});
  int n = 0;
  pg_->actions["books_delete_book"] = [&n](const auto&, auto&) -> Result<std::any> {
    // The second delete fails. n == 2 shows the walk reached it, and the failure is what
    // DeleteUserBook returns.
    if (++n == 2) return commerr::Err(ErrFakeFailure);
    return std::any();
  };
  EXPECT_TRUE(commerr::Is(DeleteUserBook(c_, "a.test", "u", 0, "", 1, 10), ErrFakeFailure));
  EXPECT_EQ(n, 2);
}

TEST_F(CollectionsTest, SharedBooksOwnFirstHighestIdFirst) {
  Answer(*pg_, "books_get_shared_books",
         PaginationResult{
             RecordList<SharedBook>{WithId<SharedBook>(2, "me"), WithId<SharedBook>(4, "other"),
                                    WithId<SharedBook>(7, "me")},
             3});
  auto page = GetSharedBooks(c_, "a.test", "me", {"g"}, 0, "", 1, 10);
  ASSERT_TRUE(page);
  std::vector<int64_t> ids;
  for (const auto& b : page->Rows) ids.push_back(b->Id);
  // Own books 7 and 2 come first, highest id first, then the other owner's 4. Total stays 3.
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 2, 4}));
  EXPECT_EQ(page->Total, 3);
  // A string where a list of contacts is expected gives ErrUnknownResultType.
  Answer(*pg_, "books_get_book_objects", std::string("x"));
  EXPECT_TRUE(commerr::Is(GetBookObjects(c_, "a.test", Book{}).error(), ErrUnknownResultType));
}

TEST_F(CollectionsTest, SharedFolderRootAndProbes) {
  Answer(*pg_, "get_shared_folder_root", Text("Shared"));
  EXPECT_EQ(GetSharedFolderRoot(c_, "a.test"), "Shared");
  // b.test answers "" without its storage being asked for a root, as the next check shows. The
  // same "" comes back for a domain with no storage, and for a non-Text answer.
  EXPECT_EQ(GetSharedFolderRoot(c_, "b.test"), "");
  EXPECT_TRUE(md_->CallsOf("get_shared_folder_root").empty());
  EXPECT_EQ(GetSharedFolderRoot(c_, "none.test"), "");
  Answer(*pg_, "get_shared_folder_root", Integer(1));
  EXPECT_EQ(GetSharedFolderRoot(c_, "a.test"), "");
  // Only a.test is listed, because maildirStorage answers have_shared_folders with false.
  EXPECT_EQ(*GetDomainsHaveSharedFolders(c_), StrList{"a.test"});
  EXPECT_TRUE(HaveSharedFolders(c_));
  Fail(*pg_, "have_shared_folders");  // a failing probe counts as false
  EXPECT_FALSE(HaveSharedFolders(c_));

  // Ownership and existence decide what the console lets a user change: a failure is never
  // read as "no".
  Fail(*pg_, "shared_folder_exists");
  // A failing probe yields no value rather than false. The next two checks show that true and
  // false come through as values.
  EXPECT_FALSE(SharedFolderExists(c_, "a.test", "Team"));
  Answer(*pg_, "shared_folder_exists", Flag{true});
  EXPECT_EQ(SharedFolderExists(c_, "a.test", "Team").value_or(false), true);
  Answer(*pg_, "shared_folder_exists", Flag{false});
  EXPECT_EQ(SharedFolderExists(c_, "a.test", "Team").value_or(true), false);
  // A domain with no storage also yields no value.
  EXPECT_FALSE(SharedFolderExists(c_, "none.test", "Team"));
  Answer(*pg_, "is_shared_folder_owner", Text("true"));
  // Text("true") is not a Flag, so even that answer yields no value rather than true.
  EXPECT_FALSE(IsSharedFolderOwner(c_, "a.test", "Team", "u"));
  Fail(*pg_, "is_shared_folder_owner");
  EXPECT_FALSE(IsSharedFolderOwner(c_, "a.test", "Team", "u"));

  // AddSharedFolderAccess returns an error both for a domain with no storage and for a failing
  // action.
  EXPECT_TRUE(AddSharedFolderAccess(c_, "none.test", "Team", "u", {"v@none.test"}));
  Fail(*pg_, "shared_folder_add_access");
  EXPECT_TRUE(AddSharedFolderAccess(c_, "a.test", "Team", "u", {"v@a.test"}));
  Fail(*pg_, "shared_folder_del_access");
  EXPECT_TRUE(DeleteSharedFolderAccess(c_, "a.test", "Team", {"staff", true}));
  pg_->ClearCalls();
  Answer(*pg_, "shared_folder_del_access", std::any());
  EXPECT_FALSE(DeleteSharedFolderAccess(c_, "a.test", "Team", {"staff", true}));
  // A group grant sends the group's name under "group" and an empty "email".
  auto call = pg_->CallsOf("shared_folder_del_access").at(0);
  EXPECT_EQ(std::any_cast<Text>(call.do_args["name"]), "Team");
  EXPECT_EQ(std::any_cast<Text>(call.do_args["group"]), "staff");
  EXPECT_EQ(std::any_cast<Text>(call.do_args["email"]), "");
  Answer(*pg_, "shared_folder_add_access", std::any());
  EXPECT_FALSE(AddSharedFolderAccess(c_, "a.test", "Team", "u", {"v@a.test"}));
  // A user grant sends the creator and the user's address, with "group" left empty.
  call = pg_->CallsOf("shared_folder_add_access").at(0);
  EXPECT_EQ(std::any_cast<Text>(call.do_args["creator"]), "u");
  EXPECT_EQ(std::any_cast<Text>(call.do_args["email"]), "v@a.test");
  EXPECT_EQ(std::any_cast<Text>(call.do_args["group"]), "");
}

TEST_F(CollectionsTest, SharedFolderListsAndOneFolder) {
  auto meta = [](const std::string& cname) {
    auto m = std::make_shared<SharedFolderMeta>();
    m->CName = cname;
    return m;
  };
  Answer(*pg_, "get_shared_folders_names_and_owners",
         PaginationResult{RecordList<SharedFolderMeta>{meta("b"), meta("Z"), meta("a")}, 3});
  auto page = GetSharedFolderNamesAndOwners(c_, "a.test", "u", true, "", 1, 10);
  ASSERT_TRUE(page);
  StrList names;
  for (const auto& m : page->Rows) names.push_back(m->CName);
  // The names come back sorted byte by byte, so upper-case "Z" comes before "a" and "b". Total
  // stays 3.
  EXPECT_EQ(names, (StrList{"Z", "a", "b"}));
  EXPECT_EQ(page->Total, 3);
  Answer(*pg_, "get_shared_folders_names_and_owners", Text("odd"));
  auto odd = GetSharedFolderNamesAndOwners(c_, "a.test", "u", false, "", 1, 10);
  // For this list call, an answer of another kind gives an empty page with Total 0, not an error,
  // unlike GetSharedFolder below.
  ASSERT_TRUE(odd);  // another kind is an empty list here
  EXPECT_TRUE(odd->Rows.empty());
  EXPECT_EQ(odd->Total, 0);

  // One folder record paired with a total of 12. The total counts rows of the folder, not folders.
  Answer(*pg_, "get_shared_folder", PaginationResult{Record<SharedFolderMeta>(meta("t")), 12});
  auto one = GetSharedFolder(c_, "a.test", "u", "Team", true, false, "", 1, 10);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Folder->CName, "t");
  EXPECT_EQ(one->Total, 12);
  // A list where a single folder record is expected gives ErrUnknownResultType.
  Answer(*pg_, "get_shared_folder", PaginationResult{RecordList<SharedFolderMeta>{}, 0});
  EXPECT_TRUE(
      commerr::Is(GetSharedFolder(c_, "a.test", "u", "Team", true, false, "", 1, 10).error(),
                  ErrUnknownResultType));
  Fail(*pg_, "create_shared_folder");
  EXPECT_TRUE(commerr::Is(CreateSharedFolder(c_, "a.test", "u", "Team"), ErrFakeFailure));
}

}  // namespace
}  // namespace plugins::actions::mailstorage
