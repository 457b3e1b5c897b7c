#include "plugins/modules/userdb/jsonfile/web/pages_fixture.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {
namespace {

using MembersPageTest = PagesTest;

std::string OptionsOf(const Shown& s, const std::string& select) {
  std::string out;
  for (const auto& v : s.All("//select[@name='" + select + "']/option/@value")) out += v + ",";
  return out;
}

TEST_F(MembersPageTest, PageShowsDirectMembersAndWhatCanBeAdded) {
  WriteFile(SampleFile());
  Shown s = Page("group_members", {{"gid", "g2"}});
  EXPECT_EQ(s.page.Title, "Участники группы [Admins]");
  EXPECT_EQ(s.Back(), "userdb_ctl:group_list");
  EXPECT_TRUE(s.page.Controls.empty());
  EXPECT_EQ(s.All("//ul[1]/li[1]"), Strs{"Пользователи"});
  EXPECT_EQ(s.Str("//ul[1]/li[2]"), "Bob B (Bob@A.test)");
  EXPECT_EQ(s.Str("//ul[2]/li[1]"), "Группы");
  EXPECT_EQ(s.Str("//ul[2]/li[2]"), "Staff (staff@a.test)");
  // Every select starts with the empty choice; Eve is only an indirect member, so she is
  // offered; the group itself never is.
  EXPECT_EQ(OptionsOf(s, "memberUidToDelete"), ",u1,");
  EXPECT_EQ(OptionsOf(s, "memberUidToAdd"), ",u2,");
  EXPECT_EQ(OptionsOf(s, "memberGidToDelete"), ",g1,");
  EXPECT_EQ(OptionsOf(s, "memberGidToAdd"), ",");
  EXPECT_EQ(s.Str("//select[@name='memberUidToAdd']/option[1]/@selected"), "selected");
  // Only the remove forms ask, through the fixed script reading the form's own attribute.
  EXPECT_EQ(s.All("//form[@onsubmit]//input[@name='sub_action']/@value"),
            (Strs{"delete_member_user_from_group", "delete_member_group_from_group"}));
  EXPECT_EQ(s.All("//form/@data-confirm"),
            (Strs{"Удалить пользователя из группы?", "Удалить группу из группы?"}));
  EXPECT_EQ(s.Str("(//form[@data-confirm])[1]/@onsubmit"),
            "return confirm(this.getAttribute('data-confirm'));");
  EXPECT_EQ(s.All("//form//input[@name='gid']/@value"), (Strs{"g2", "g2", "g2", "g2"}));

  Shown empty = Page("group_members", {{"gid", "g1"}});
  EXPECT_EQ(empty.Str("//ul[1]/li[2]"), "Bob B (Bob@A.test), Eve (eve@a.test)");
  EXPECT_EQ(empty.Str("//ul[2]/li[2]"), "");
  EXPECT_EQ(OptionsOf(empty, "memberGidToDelete"), ",");
  EXPECT_EQ(OptionsOf(empty, "memberGidToAdd"), ",g2,");
}

TEST_F(MembersPageTest, LabelsAreOrderedByTheirBytes) {
  WriteFile(R"({"Users":[
 {"Uid":"u1","Email":"y@x","DisplayName":"яков"},{"Uid":"u2","Email":"b@x","DisplayName":"Борис"},
 {"Uid":"u3","Email":"a@x","DisplayName":"adam"},{"Uid":"u4","Email":"z@x","DisplayName":"Zed"}],
"Groups":[{"Gid":"g1","Name":"G","Email":"g@x","MemberUsers":["u1","u2","u3","u4"]},
 {"Gid":"g2","Name":"H","Email":"h@x"}]})");
  EXPECT_EQ(Page("group_members", {{"gid", "g1"}}).Str("//ul[1]/li[2]"),
            "Zed (z@x), adam (a@x), Борис (b@x), яков (y@x)");
  EXPECT_EQ(OptionsOf(Page("group_members", {{"gid", "g2"}}), "memberUidToAdd"), ",u4,u3,u2,u1,");
}

TEST_F(MembersPageTest, AddingAndRemovingUsers) {
  WriteFile(
      R"({"Users":[{"Uid":"u1","Email":"a@x"},{"Uid":"u2","Email":"b@x"},{"Uid":"u3","Email":"c@x"}],
"Groups":[{"Gid":"g1","Name":"G","Email":"g@x","MemberUsers":["u1","ghost","u2"]},
 {"Gid":"g2","Name":"H","Email":"h@x"}]})");
  // A stored member that names no user is shown by its id and can be removed.
  EXPECT_EQ(OptionsOf(Page("group_members", {{"gid", "g1"}}), "memberUidToDelete"),
            ",u1,u2,ghost,");
  struct Case {
    std::string action;
    FormValues form;
    Strs members;  // of g1 afterwards
  } cases[] = {
      {"delete_member_user_from_group", {{"memberUidToDelete", ""}}, {"u1", "ghost", "u2"}},
      {"delete_member_user_from_group", {{"memberUidToDelete", "u3"}}, {"u1", "ghost", "u2"}},
      {"delete_member_user_from_group", {{"memberUidToDelete", "ghost"}}, {"u1", "u2"}},
      {"add_user_to_group", {{"memberUidToAdd", ""}}, {"u1", "u2"}},
      {"add_user_to_group", {{"memberUidToAdd", "u2"}}, {"u1", "u2"}},
      {"add_user_to_group", {{"memberUidToAdd", "u3"}}, {"u1", "u2", "u3"}},
      {"delete_member_user_from_group", {{"memberUidToDelete", "u1"}}, {"u2", "u3"}},
  };
  for (const auto& tc : cases) {
    FormValues f = tc.form;
    f["gid"] = "g1";
    Shown s = Page(tc.action, f);
    EXPECT_EQ(s.page.Title, "Участники группы [G]");
    EXPECT_EQ(s.Alert(), "");
    EXPECT_EQ((*FileDB().Groups)[0].MemberUsers, tc.members) << tc.action;
  }
  // The first member of a group that had none: the list is made.
  Page("add_user_to_group", {{"gid", "g2"}, {"memberUidToAdd", "u1"}});
  EXPECT_EQ((*FileDB().Groups)[1].MemberUsers, Strs{"u1"});
  // A user deleted from another window is not added.
  auto r = Post("add_user_to_group", {{"gid", "g2"}, {"memberUidToAdd", "ghost"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrNoSuchUid));
}

// A chain A -> B -> C (A holds B, B holds C), D alone, E and F holding each other.
TEST_F(MembersPageTest, AddingGroupsRefusesLoops) {
  WriteFile(R"({"Groups":[
 {"Gid":"gA","Name":"A","Email":"a@x","MemberGroups":["gB","gone"]},
 {"Gid":"gB","Name":"B","Email":"b@x","MemberGroups":["gC"]},
 {"Gid":"gC","Name":"C","Email":"c@x","MemberGroups":[]},
 {"Gid":"gD","Name":"D","Email":"d@x"},
 {"Gid":"gE","Name":"E","Email":"e@x","MemberGroups":["gF"]},
 {"Gid":"gF","Name":"F","Email":"f@x","MemberGroups":["gE"]}]})");
  const std::string loop = "При добавлении группы найдена петля групп-участников";
  struct Case {
    std::string to, add;
    bool refused;
  } cases[] = {
      {"gA", "gA", true},                       // the group itself
      {"gB", "gA", true},                       // A holds B
      {"gC", "gA", true},                       // through B
      {"gA", "gB", false},                      // already a member: nothing, no message
      {"gA", "", false},                        // the empty choice
      {"gC", "gD", false}, {"gD", "gA", true},  // A -> B -> C -> D now
      {"gD", "gE", false},                      // the loop of E and F lies elsewhere
  };
  for (const auto& tc : cases) {
    const std::string before = FileText();
    auto s = Post("add_group_to_group", {{"gid", tc.to}, {"memberGidToAdd", tc.add}});
    ASSERT_TRUE(s) << tc.to << "+" << tc.add << ": " << s.error().Text();
    EXPECT_EQ(s->Alert(), tc.refused ? loop : "") << tc.to << "+" << tc.add;
    EXPECT_EQ(s->Value("gid"), tc.to);
    if (tc.refused || tc.add.empty() || tc.add == "gB") {
      EXPECT_EQ(FileText(), before);
    }
  }
  auto db = FileDB();
  EXPECT_EQ((*db.Groups)[0].MemberGroups, (Strs{"gB", "gone"}));
  EXPECT_EQ((*db.Groups)[2].MemberGroups, Strs{"gD"});
  EXPECT_EQ((*db.Groups)[3].MemberGroups, Strs{"gE"});

  Page("delete_member_group_from_group", {{"gid", "gA"}, {"memberGidToDelete", "gB"}});
  EXPECT_EQ((*FileDB().Groups)[0].MemberGroups, Strs{"gone"});
  auto r = Post("add_group_to_group", {{"gid", "gD"}, {"memberGidToAdd", "gone"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrNoSuchGid));
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
