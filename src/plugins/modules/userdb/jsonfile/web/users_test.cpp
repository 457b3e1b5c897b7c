#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"
#include "plugins/modules/userdb/jsonfile/web/pages_fixture.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {
namespace {

using UserPagesTest = PagesTest;

TEST_F(UserPagesTest, ListShowsUsersInFileOrderOrTheEmptyAlert) {
  Shown empty = Page("user_list");
  EXPECT_EQ(empty.page.Title, "Список пользователей в базе JSON");
  EXPECT_EQ(empty.Str("//div[@class='alert alert-dark']"), "Пользователи отсутствуют");
  // An empty list shows the alert and no table at all.
  EXPECT_EQ(empty.doc->Count("//table"), 0u);
  EXPECT_EQ(empty.All("//li[@class='mb-1']//input[@name='sub_action']/@value"), Strs{"add_user"});
  // The back action of the user list leads to the module's main page.
  EXPECT_EQ(empty.Back(), "userdb_ctl:main");

  WriteFile(SampleFile());
  Shown list = Page("user_list");
  EXPECT_EQ(list.All("//thead//th"), (Strs{"Полное имя", "Основной e-mail", "Действие"}));
  // Rows follow the file order.
  EXPECT_EQ(list.All("//tbody/tr/td[1]"), (Strs{"Bob B", "Eve"}));
  EXPECT_EQ(list.All("//tbody/tr/td[2]"), (Strs{"Bob@A.test", "eve@a.test"}));
  // Both buttons of Eve's row carry her uid u2.
  EXPECT_EQ(list.All("//tbody/tr[2]//input[@name='uid']/@value"), (Strs{"u2", "u2"}));
  EXPECT_EQ(list.All("//tbody/tr[2]//input[@type='submit']/@value"),
            (Strs{"Редактировать", "Установить пароль"}));
  EXPECT_EQ(list.All("//tbody/tr[2]//input[@name='sub_action']/@value"),
            (Strs{"edit_user", "reset_user_password"}));
}

// Each case fails one check of a new user, in the order the checks run; the file stays as
// it was and the form shows what was typed, the passwords excepted.
TEST_F(UserPagesTest, NewUserChecksInOrder) {
  WriteFile(SampleFile());
  const std::string before = FileText();
  struct Case {
    FormValues form;
    std::string msg;
  } cases[] = {
      {{{"email", "new@a.test"}, {"password", "p"}, {"passVerify", "p"}},
       "Полное имя не может быть пустым"},
      {{{"displayName", "N"}, {"email", " "}}, "Адрес e-mail не может быть пустым"},
      {{{"displayName", "N"}, {"email", " bob@a.TEST "}},
       "Другой пользователь с таким адресом e-mail уже есть в БД"},
      {{{"displayName", "N"}, {"email", "ROBERT@a.test"}},
       "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя"},
      {{{"displayName", "N"}, {"email", "Staff@a.test"}},
       "В БД есть группа с таким адресом e-mail"},
      {{{"displayName", "N"}, {"email", "team@a.test"}},
       "В БД есть группа с таким альтернативным адресом e-mail"},
      {{{"displayName", "N"}, {"email", "info@a.test"}},
       "В БД есть перенаправление с таким адресом e-mail"},
      {{{"displayName", "N"},
        {"email", "n@a.test"},
        {"alternateEmails", "ok@a.test\nRobert@a.test"}},
       "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах другого "
       "пользователя"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"alternateEmails", "eve@A.test"}},
       "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого "
       "пользователя"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"alternateEmails", "info@a.test"}},
       "Один или несколько альтернативных адресов e-mail есть в адресе e-mail какого-то "
       "перенаправления"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"alternateEmails", "admins@a.test"}},
       "В БД есть группа с таким адресом e-mail"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"alternateEmails", "TEAM@a.test"}},
       "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах какой-то "
       "группы"},
      // An address conflict is found before the passwords are looked at.
      {{{"displayName", "N"}, {"email", "staff@a.test"}, {"password", "a"}, {"passVerify", "b"}},
       "В БД есть группа с таким адресом e-mail"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"password", "pw"}, {"passVerify", "pw "}},
       "Пароли не совпадают"},
      {{{"displayName", "N"}, {"email", "n@a.test"}, {"password", "  "}, {"passVerify", "  "}},
       "Пароль не может быть пустым"},
      {{{"displayName", "N"}, {"email", "n@a.test"}}, "Пароль не может быть пустым"},
  };
  for (const auto& tc : cases) {
    FormValues form = tc.form;
    // Every case posts quota 7 so that the refilled quota field can be checked too.
    form.emplace("quota", "7");
    Shown s = Page("save_new_user", form);
    EXPECT_EQ(s.Alert(), tc.msg) << tc.msg;
    EXPECT_EQ(s.page.Title, "Создание нового пользователя");
    EXPECT_EQ(s.Value("displayName"), MapItemDefaultEmpty("displayName", form));
    EXPECT_EQ(s.Value("email"), MapItemDefaultEmpty("email", form));
    EXPECT_EQ(s.Value("alternateEmails"), MapItemDefaultEmpty("alternateEmails", form));
    EXPECT_EQ(s.Value("quota"), "7");
    // Password fields are never refilled, whatever was posted.
    EXPECT_EQ(s.All("//input[@type='password']/@value"), (Strs{"", ""}));
    EXPECT_EQ(s.Value("sub_action"), "save_new_user");
    EXPECT_EQ(s.Back(), "userdb_ctl:user_list");
    // No refused case changes the file.
    EXPECT_EQ(FileText(), before) << tc.msg;
  }
}

TEST_F(UserPagesTest, NewUserIsAppendedWithCleanedAlternatesQuotaAndUntrimmedPassword) {
  WriteFile(SampleFile());
  struct Case {
    std::string quota;
    int64_t stored;
  } quotas[] = {{"", -1}, {"abc", 0}, {" 25 ", 25}, {"12x", 0}};
  int n = 0;
  for (const auto& q : quotas) {
    // Each round uses a new address so that earlier rounds do not clash with it.
    const std::string email = "n" + std::to_string(n++) + "@a.test";
    FormValues form{{"displayName", "New"},
                    {"email", email},
                    {"alternateEmails", "  x y" + email + " \r\n\n   \nZ" + email},
                    {"quota", q.quota},
                    {"password", " pw "},
                    {"passVerify", " pw "}};
    Shown s = Page("save_new_user", form);
    EXPECT_EQ(s.page.Title, "Список пользователей в базе JSON");
    auto db = FileDB();
    const auto& u = db.Users->back();
    EXPECT_EQ(u.Email, email);
    EXPECT_EQ(u.Quota, q.stored) << q.quota;
    EXPECT_EQ(u.AlternateEmails, (Strs{"xy" + email, "Z" + email}));
    EXPECT_EQ(u.Uid.size(), 32u);
    // Uids are 32 lowercase hex digits.
    EXPECT_EQ(u.Uid.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The password is stored with its spaces: " pw " logs in and "pw" does not.
    EXPECT_TRUE(Login(email, " pw "));
    EXPECT_FALSE(Login(email, "pw"));
  }
  auto db = FileDB();
  // Two sample users plus four new ones make six.
  ASSERT_EQ(db.Users->size(), 6u);
  // New users are appended, so u1 keeps first place.
  EXPECT_EQ((*db.Users)[0].Uid, "u1");
  EXPECT_NE((*db.Users)[2].Uid, (*db.Users)[3].Uid);

  // The form shown again reads the quota as the save would.
  EXPECT_EQ(Page("add_user").Value("quota"), "-1");
  // "x" is not a number and is shown as 0, the value a save would store.
  EXPECT_EQ(Page("add_user", {{"quota", "x"}}).Value("quota"), "0");
}

TEST_F(UserPagesTest, EditKeepsTheUsersOwnAddressesAndRefusesOthers) {
  WriteFile(SampleFile());
  Shown form = Page("edit_user", {{"uid", "u1"}});
  EXPECT_EQ(form.page.Title, "Редактирование параметров пользователя [Bob B]");
  EXPECT_EQ(form.Value("email"), "Bob@A.test");
  EXPECT_EQ(form.Value("alternateEmails"), "robert@a.test");
  EXPECT_EQ(form.Value("quota"), "300");
  EXPECT_EQ(form.Value("uid"), "u1");
  // The edit form has no password fields; passwords change on their own page.
  EXPECT_EQ(form.doc->Count("//input[@type='password']"), 0u);
  EXPECT_EQ(form.Str("//form[@data-confirm]/@data-confirm"), "Удалить пользователя?");
  EXPECT_EQ(form.Str("//form[@data-confirm]//input[@name='sub_action']/@value"), "delete_user");

  struct Case {
    FormValues form;
    std::string msg;  // empty: accepted
  } cases[] = {
      {{}, ""},  // nothing posted: the stored values
      {{{"displayName", "Bob B"}, {"email", "bob@a.test"}, {"alternateEmails", "robert@a.test"}},
       ""},
      {{{"email", "Robert@a.test"}, {"alternateEmails", ""}}, ""},
      {{{"email", "robert@a.test"}, {"alternateEmails", "bob@a.test"}}, ""},
      {{{"email", "eve@a.test"}}, "Другой пользователь с таким адресом e-mail уже есть в БД"},
      {{{"alternateEmails", "EVE@a.test"}},
       "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого "
       "пользователя"},
      {{{"email", "info@a.test"}}, "В БД есть перенаправление с таким адресом e-mail"},
      {{{"displayName", ""}}, "Полное имя не может быть пустым"},
  };
  for (const auto& tc : cases) {
    const std::string before = FileText();
    FormValues form = tc.form;
    // Every case targets u1, added to whatever the case posts.
    form["uid"] = "u1";
    Shown s = Page("update_user", form);
    EXPECT_EQ(s.Alert(), tc.msg);
    if (tc.msg.empty()) {
      EXPECT_EQ(s.page.Title, "Список пользователей в базе JSON");
    } else {
      // A refused update leaves the file as it was and shows u1's edit form again.
      EXPECT_EQ(FileText(), before);
      EXPECT_EQ(s.Value("uid"), "u1");
      EXPECT_EQ(s.page.Title, "Редактирование параметров пользователя [Bob B]");
    }
  }
  // The last accepted edit made robert@ primary and bob@ an alternate; uid, password and
  // place stay.
  auto db = FileDB();
  EXPECT_EQ((*db.Users)[0].Uid, "u1");
  EXPECT_EQ((*db.Users)[0].Email, "robert@a.test");
  EXPECT_EQ((*db.Users)[0].AlternateEmails, Strs{"bob@a.test"});
  // No case posted a quota, so the stored 300 stays.
  EXPECT_EQ((*db.Users)[0].Quota, 300);

  // An empty quota keeps u2's stored quota, and an empty alternates field clears the list.
  Page("update_user", {{"uid", "u2"}, {"quota", ""}, {"alternateEmails", ""}});
  auto db2 = FileDB();
  EXPECT_EQ((*db2.Users)[1].Quota, -1);
  EXPECT_EQ((*db2.Users)[1].AlternateEmails, Strs{});  // made by the console: [] in the file
  // An empty alternates list is written as an empty array.
  EXPECT_NE(FileText().find("\"AlternateEmails\": []"), std::string::npos);
}

TEST_F(UserPagesTest, NewPassword) {
  WriteFile(SampleFile());
  Shown form = Page("reset_user_password", {{"uid", "u2"}});
  EXPECT_EQ(form.page.Title, "Новый пароль пользователя [Eve]");
  EXPECT_EQ(form.All("//input[@type='password']/@name"), (Strs{"password", "passVerify"}));
  // The password page has no controls, so there is no delete button there.
  EXPECT_TRUE(form.page.Controls.empty());
  struct Case {
    std::string password, verify, msg;
  } cases[] = {
      {"one", "two", "Пароли не совпадают"},
      {"   ", "   ", "Пароль не может быть пустым"},
      {"", "", "Пароль не может быть пустым"},
  };
  const std::string before = FileText();
  for (const auto& tc : cases) {
    Shown s = Page("save_new_password",
                   {{"uid", "u2"}, {"password", tc.password}, {"passVerify", tc.verify}});
    EXPECT_EQ(s.Alert(), tc.msg);
    // A refused password is not echoed back.
    EXPECT_EQ(s.Value("password"), "");
    EXPECT_EQ(s.Value("sub_action"), "save_new_password");
  }
  // None of the refused cases wrote the file.
  EXPECT_EQ(FileText(), before);
  Shown ok = Page("save_new_password",
                  {{"uid", "u2"}, {"password", "\tnew pw"}, {"passVerify", "\tnew pw"}});
  EXPECT_EQ(ok.page.Title, "Список пользователей в базе JSON");
  // The new password is stored as typed, leading tab included.
  EXPECT_TRUE(Login("eve@a.test", "\tnew pw"));
}

TEST_F(UserPagesTest, DeleteRemovesTheUserFromEveryGroup) {
  WriteFile(SampleFile());
  Page("delete_user", {{"uid", "u1"}});
  auto db = FileDB();
  ASSERT_EQ(db.Users->size(), 1u);
  EXPECT_EQ((*db.Users)[0].Uid, "u2");
  // u1 is gone from both groups' member lists.
  EXPECT_EQ((*db.Groups)[0].MemberUsers, Strs{"u2"});
  EXPECT_EQ((*db.Groups)[1].MemberUsers, Strs{});
  // Member groups are not touched.
  EXPECT_EQ((*db.Groups)[1].MemberGroups, Strs{"g1"});
  // A redirect destination is left as it was.
  EXPECT_EQ((*db.Redirects)[0].Destinations, Strs{"staff@a.test"});
}

// A user deleted from another window: the pages that need the user answer the server
// error page; deleting it again shows the list and writes nothing.
TEST_F(UserPagesTest, StaleUidIsAnErrorWhereTheUserIsNeeded) {
  WriteFile(SampleFile());
  const std::string before = FileText();
  // "U1" differs from u1 only in case and still matches no user, so every action that needs the
  // user fails with ErrNoSuchUid.
  for (const char* action :
       {"edit_user", "update_user", "reset_user_password", "save_new_password"}) {
    auto r =
        Post(action, {{"uid", "U1"}, {"displayName", "x"}, {"password", "p"}, {"passVerify", "p"}});
    ASSERT_FALSE(r) << action;
    EXPECT_TRUE(commerr::Is(r.error(), ErrNoSuchUid)) << action;
  }
  // Deleting an unknown uid just shows the list.
  Shown s = Page("delete_user", {{"uid", "gone"}});
  EXPECT_EQ(s.page.Title, "Список пользователей в базе JSON");
  EXPECT_EQ(FileText(), before);
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
