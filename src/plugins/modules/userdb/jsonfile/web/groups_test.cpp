/*
 * Tests the group pages of the JSON user database console through the PagesTest fixture. Each test
 * writes a database file, posts page actions the way the console does, and reads back both the
 * rendered page and the file. A refusal must re-show the form with the posted values and leave the
 * file byte for byte unchanged. Accepted actions are checked in the decoded file. A gid that names
 * no group must come back as an ErrNoSuchGid error rather than a page.
 */
#include "plugins/modules/userdb/jsonfile/web/pages_fixture.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {
namespace {

using GroupPagesTest = PagesTest;

TEST_F(GroupPagesTest, ListShowsGroupsOrTheEmptyAlert) {
  // The fixture's freshly created source has an empty file, so this first request sees no groups
  // at all.
  Shown empty = Page("group_list");
  EXPECT_EQ(empty.page.Title, "Список групп в базе JSON");
  EXPECT_EQ(empty.Str("//div[@class='alert alert-dark']"), "Группы отсутствуют");
  EXPECT_EQ(empty.doc->Count("//table"), 0u);
  EXPECT_EQ(empty.All("//li[@class='mb-1']//input[@type='submit']/@value"),
            Strs{"Добавить группу"});
  EXPECT_EQ(empty.Back(), "userdb_ctl:main");

  WriteFile(SampleFile());
  // The list keeps the file's order, Staff then Admins, rather than sorting by name.
  Shown list = Page("group_list");
  EXPECT_EQ(list.All("//thead//th"), (Strs{"Имя", "Адрес e-mail", "Действие"}));
  EXPECT_EQ(list.All("//tbody/tr/td[1]"), (Strs{"Staff", "Admins"}));
  // Each row carries two buttons, edit and members, and both post that row's gid; row 1 is Staff,
  // so both carry g1.
  EXPECT_EQ(list.All("//tbody/tr[1]//input[@name='sub_action']/@value"),
            (Strs{"edit_group", "group_members"}));
  EXPECT_EQ(list.All("//tbody/tr[1]//input[@name='gid']/@value"), (Strs{"g1", "g1"}));
}

// Checks 1 to 13 of a new group, each failing alone, in the order they run.
TEST_F(GroupPagesTest, NewGroupChecksInOrder) {
  WriteFile(SampleFile());
  const std::string before = FileText();
  struct Case {
    FormValues form;
    std::string msg;
  } cases[] = {
      {{{"groupName", " "}, {"email", ""}}, "Имя не может быть пустым"},
      {{{"groupName", "G"}}, "Адрес e-mail не может быть пустым"},
      {{{"groupName", " sTAFF "}, {"email", "g@a.test"}}, "Группа с таким именем уже существует"},
      {{{"groupName", "G"}, {"email", "ADMINS@a.test"}},
       "Группа с таким адресом e-mail существует"},
      {{{"groupName", "G"}, {"email", "bob@a.test"}},
       "В БД есть пользователь с таким адресом e-mail"},
      {{{"groupName", "G"}, {"email", "robert@A.test"}},
       "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы"},
      {{{"groupName", "G"}, {"email", "info@a.test"}},
       "В БД есть перенаправление с таким адресом e-mail"},
      {{{"groupName", "G"}, {"email", "team@a.test"}},
       "У какой-то группы в альтернативных e-mail есть указанный e-mail группы"},
      {{{"groupName", "G"}, {"email", "g@a.test"}, {"alternateEmails", "x@a.test\nrobert@a.test"}},
       "У какого-то пользователя в альтернативных e-mail есть один из указанных альтернативных "
       "e-mail группы"},
      {{{"groupName", "G"}, {"email", "g@a.test"}, {"alternateEmails", "Eve@a.test"}},
       "В БД есть пользователь с e-mail из указанных альтернативных e-mail группы"},
      {{{"groupName", "G"}, {"email", "g@a.test"}, {"alternateEmails", "info@a.test"}},
       "В БД есть перенаправление с e-mail из указанных альтернативных e-mail группы"},
      {{{"groupName", "G"}, {"email", "g@a.test"}, {"alternateEmails", "staff@a.test"}},
       "В БД есть группа с e-mail из указанных альтернативных e-mail группы"},
      {{{"groupName", "G"}, {"email", "g@a.test"}, {"alternateEmails", "te am@a.test"}},
       "У какой-то группы в альтернативных e-mail есть один из указанных альтернативных e-mail "
       "группы"},
  };
  for (const auto& tc : cases) {
    Shown s = Page("save_new_group", tc.form);
    EXPECT_EQ(s.Alert(), tc.msg);
    EXPECT_EQ(s.page.Title, "Создание новой группы");
    // A refused form shows back exactly what was posted, and fields that were not posted come back
    // empty.
    EXPECT_EQ(s.Value("groupName"), MapItemDefaultEmpty("groupName", tc.form));
    EXPECT_EQ(s.Value("email"), MapItemDefaultEmpty("email", tc.form));
    EXPECT_EQ(s.Value("alternateEmails"), MapItemDefaultEmpty("alternateEmails", tc.form));
    EXPECT_EQ(s.Value("sub_action"), "save_new_group");
    EXPECT_EQ(s.Back(), "userdb_ctl:group_list");
    // After every refusal the file must still be byte for byte what it was before the loop.
    EXPECT_EQ(FileText(), before) << tc.msg;
  }
}

TEST_F(GroupPagesTest, NewGroupIsWrittenWithEmptyAlternatesAndNullMembers) {
  Page("save_new_group", {{"groupName", "Solo"}, {"email", "solo@a.test"}});
  Page("save_new_group", {{"groupName", "Team"},
                          {"email", "t@a.test"},
                          {"alternateEmails", "a b@a.test\n\n  c@a.test  "}});
  const std::string text = FileText();
  auto db = FileDB();
  ASSERT_EQ(db.Groups->size(), 2u);
  const auto& solo = (*db.Groups)[0];
  // The new group gets a generated Gid of 32 characters.
  EXPECT_EQ(solo.Gid.size(), 32u);
  // The position of the whole expected record equals the position of its Gid key only if the
  // record is written in this key order and tab indentation, with [] for alternates and null for
  // both member lists.
  EXPECT_EQ(text.find("\"Gid\": \"" + solo.Gid +
                      "\",\n\t\t\t\"Name\": \"Solo\",\n\t\t\t\"Email\": "
                      "\"solo@a.test\",\n\t\t\t\"AlternateEmails\": [],\n\t\t\t\"MemberGroups\": "
                      "null,\n\t\t\t\"MemberUsers\": null\n"),
            text.find("\"Gid\": \"" + solo.Gid + "\""))
      << text;
  EXPECT_NE(text.find("\"MemberUsers\": null"), std::string::npos);
  // The saved file ends without a trailing newline.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ((*db.Groups)[1].AlternateEmails, (Strs{"ab@a.test", "c@a.test"}));
}

TEST_F(GroupPagesTest, UpdateVariants) {
  WriteFile(SampleFile());
  Shown form = Page("edit_group", {{"gid", "g1"}});
  EXPECT_EQ(form.page.Title, "Редактирование параметров группы [Staff]");
  EXPECT_EQ(form.Value("groupName"), "Staff");
  EXPECT_EQ(form.Value("alternateEmails"), "team@a.test");
  EXPECT_EQ(form.Value("gid"), "g1");
  EXPECT_EQ(form.Str("//form[@data-confirm]/@data-confirm"), "Удалить группу?");

  // The cases run in order against the same group g1, so an accepted case changes the stored data
  // that later cases check against.
  struct Case {
    FormValues form;
    std::string msg;  // empty: accepted
  } cases[] = {
      {{{"groupName", "staff"}, {"email", "STAFF@a.test"}, {"alternateEmails", "team@a.test"}}, ""},
      {{{"groupName", "Staff"}}, ""},  // address and alternates as stored
      {{}, "Имя не может быть пустым"},
      {{{"groupName", "Admins"}}, "Группа с таким именем уже существует"},
      {{{"groupName", "Staff"}, {"email", "admins@a.test"}},
       "Группа с таким адресом e-mail существует"},
      // The new address among the group's own stored alternates.
      {{{"groupName", "Staff"}, {"email", "team@a.test"}, {"alternateEmails", ""}},
       "У какой-то группы в альтернативных e-mail есть указанный e-mail группы"},
      // The old address among the new alternates.
      {{{"groupName", "Staff"}, {"email", "new@a.test"}, {"alternateEmails", "staff@a.test"}},
       "В БД есть группа с e-mail из указанных альтернативных e-mail группы"},
  };
  for (const auto& tc : cases) {
    const std::string before = FileText();
    // Every case gets the gid added, so the test never depends on a case listing it.
    FormValues f = tc.form;
    f["gid"] = "g1";
    Shown s = Page("update_group", f);
    EXPECT_EQ(s.Alert(), tc.msg);
    // Only refusals are checked to leave the file alone and to re-show the update form for g1.
    if (!tc.msg.empty()) {
      EXPECT_EQ(FileText(), before);
      EXPECT_EQ(s.Value("gid"), "g1");
      EXPECT_EQ(s.Value("sub_action"), "update_group");
    }
  }
  auto db = FileDB();
  const auto& g = (*db.Groups)[0];
  EXPECT_EQ(g.Gid, "g1");
  EXPECT_EQ(g.Name, "Staff");
  EXPECT_EQ(g.Email, "STAFF@a.test");
  // Updating the group's data leaves its member lists untouched.
  EXPECT_EQ(g.MemberUsers, (Strs{"u1", "u2"}));
}

TEST_F(GroupPagesTest, DeleteRemovesTheGroupFromEveryMemberList) {
  // g2 sits in the middle of g1's member list and is the only member of g3; g4 has no member list
  // at all.
  WriteFile(R"({"Groups":[
 {"Gid":"g1","Name":"A","Email":"a@x","MemberGroups":["g3","g2","g4"]},
 {"Gid":"g2","Name":"B","Email":"b@x","MemberUsers":["u9"]},
 {"Gid":"g3","Name":"C","Email":"c@x","MemberGroups":["g2"]},
 {"Gid":"g4","Name":"D","Email":"d@x"}]})");
  const std::string before = FileText();
  // An unknown gid on delete just shows the list and changes nothing, unlike the actions tested
  // below, which return an error.
  EXPECT_EQ(Page("delete_group", {{"gid", "nope"}}).page.Title, "Список групп в базе JSON");
  EXPECT_EQ(FileText(), before);

  Page("delete_group", {{"gid", "g2"}});
  auto db = FileDB();
  ASSERT_EQ(db.Groups->size(), 3u);
  EXPECT_EQ((*db.Groups)[0].MemberGroups, (Strs{"g3", "g4"}));
  EXPECT_EQ((*db.Groups)[1].Gid, "g3");
  // g3 loses its only member and keeps an empty list rather than null.
  EXPECT_EQ((*db.Groups)[1].MemberGroups, Strs{});
  // g4 never had a member list, and none is created for it.
  EXPECT_FALSE((*db.Groups)[2].MemberGroups);
}

TEST_F(GroupPagesTest, StaleGidIsAnErrorWhereTheGroupIsNeeded) {
  WriteFile(SampleFile());
  for (const char* action :
       {"edit_group", "update_group", "group_members", "add_user_to_group", "add_group_to_group",
        "delete_member_user_from_group", "delete_member_group_from_group"}) {
    // G1 differs from the stored g1 only in case, so the gid lookup is case-sensitive. One
    // parameter set serves every action.
    auto r = Post(action, {{"gid", "G1"}, {"groupName", "x"}, {"memberUidToAdd", "u1"}});
    ASSERT_FALSE(r) << action;
    EXPECT_TRUE(commerr::Is(r.error(), ErrNoSuchGid)) << action;
  }
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
