/*
 * Tests for the redirect pages, run by posting form values through the PagesTest fixture and
 * reading back both the rendered page and the JSON file. ChecksInOrder starts from the sample file
 * and posts one refused redirect at a time, in the order the checks run. It expects the alert, the
 * refilled form and an unchanged file. SaveUpdateAndDelete follows one redirect from the empty
 * list through creation, a refused and then an accepted update, and deletion. It ends by checking
 * that a deleted rid turns edit and update into ErrNoSuchRid errors.
 */
#include "plugins/modules/userdb/jsonfile/web/pages_fixture.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {
namespace {

using RedirectPagesTest = PagesTest;

// Each case fails one check in turn: empty email, empty name, blank destinations, then address
// clashes with a user, a user's alternate, a group, a group's alternate and another redirect. The
// BOB@ and Info@A cases expect matches to ignore letter case.
TEST_F(RedirectPagesTest, ChecksInOrder) {
  WriteFile(SampleFile());
  const std::string before = FileText();
  struct Case {
    FormValues form;
    std::string msg;
  } cases[] = {
      {{}, "Адрес e-mail не может быть пустым"},
      {{{"email", "r@a.test"}}, "Название не может быть пустым"},
      {{{"email", "r@a.test"}, {"name", "R"}, {"destinationEmails", " \n "}},
       "Список e-mail назначения не может быть пустым"},
      {{{"email", "BOB@a.test"}, {"name", "R"}, {"destinationEmails", "x"}},
       "В БД есть пользователь с таким адресом e-mail"},
      {{{"email", "robert@a.test"}, {"name", "R"}, {"destinationEmails", "x"}},
       "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы"},
      {{{"email", "staff@a.test"}, {"name", "R"}, {"destinationEmails", "x"}},
       "В БД есть группа с таким адресом e-mail"},
      {{{"email", "team@a.test"}, {"name", "R"}, {"destinationEmails", "x"}},
       "У какой-то группы в альтернативных e-mail есть указанный e-mail перенаправления"},
      {{{"email", "Info@A.test"}, {"name", "R"}, {"destinationEmails", "x"}},
       "Перенаправление с таким адресом e-mail существует"},
  };
  for (const auto& tc : cases) {
    // Each refused save must show the new-redirect form again rather than the list.
    Shown s = Page("save_new_redirect", tc.form);
    EXPECT_EQ(s.Alert(), tc.msg);
    EXPECT_EQ(s.page.Title, "Создание нового перенаправления");
    // The posted email is echoed back, or empty when the case posts none.
    EXPECT_EQ(s.Value("email"), MapItemDefaultEmpty("email", tc.form));
    // (The parser drops a text area's blank content.)
    EXPECT_EQ(Trim(s.Value("destinationEmails")),
              Trim(MapItemDefaultEmpty("destinationEmails", tc.form)));
    // The refilled form posts to save_new_redirect again, so a corrected submit goes through the
    // same checks.
    EXPECT_EQ(s.Value("sub_action"), "save_new_redirect");
    EXPECT_EQ(s.Back(), "userdb_ctl:redirect_list");
    // A refusal writes nothing: the file text stays byte for byte as before.
    EXPECT_EQ(FileText(), before) << tc.msg;
  }
}

TEST_F(RedirectPagesTest, SaveUpdateAndDelete) {
  // No file is written before this call, and the list page shows the empty alert.
  Shown empty = Page("redirect_list");
  EXPECT_EQ(empty.Str("//div[@class='alert alert-dark']"), "Перенаправления отсутствуют");
  // With no redirects, the only list control is the add button.
  EXPECT_EQ(empty.All("//li[@class='mb-1']//input[@type='submit']/@value"),
            Strs{"Добавить перенаправление"});

  // Destinations are cleaned, kept in order with repeats, and never looked up.
  Shown list = Page("save_new_redirect",
                    {{"email", "r@a.test"},
                     {"name", "<Sales & co>"},
                     {"destinationEmails", " a b@x.test \r\n\nnot an address\n  a b@x.test"}});
  // The name comes back from the parsed cell as plain text, so its markup characters were shown as
  // text.
  EXPECT_EQ(list.All("//tbody/tr/td[1]"), Strs{"<Sales & co>"});
  auto db = FileDB();
  ASSERT_EQ(db.Redirects->size(), 1u);
  const std::string rid = (*db.Redirects)[0].Rid;
  // A new redirect gets a 32-character rid.
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ((*db.Redirects)[0].Destinations, (Strs{"ab@x.test", "notanaddress", "ab@x.test"}));
  EXPECT_EQ(list.Str("//tbody//input[@name='rid']/@value"), rid);

  // The edit form is reached by rid and titled with the redirect's address.
  Shown form = Page("edit_redirect", {{"rid", rid}});
  EXPECT_EQ(form.page.Title, "Редактирование параметров перенаправления [r@a.test]");
  // Stored destinations are shown again one per line.
  EXPECT_EQ(form.Value("destinationEmails"), "ab@x.test\nnotanaddress\nab@x.test");
  EXPECT_EQ(form.Str("//form[@data-confirm]/@data-confirm"), "Удалить перенаправление?");

  // A second redirect gives the refused update below an address to clash with.
  Page("save_new_redirect", {{"email", "other@a.test"}, {"name", "O"}, {"destinationEmails", "o"}});
  // A refused update shows the edit form of the same redirect with what was posted.
  Shown refused =
      Page("update_redirect",
           {{"rid", rid}, {"email", "OTHER@a.test"}, {"name", "N"}, {"destinationEmails", "d"}});
  EXPECT_EQ(refused.Alert(), "Перенаправление с таким адресом e-mail существует");
  EXPECT_EQ(refused.page.Title, "Редактирование параметров перенаправления [r@a.test]");
  EXPECT_EQ(refused.Value("rid"), rid);
  EXPECT_EQ(refused.Value("sub_action"), "update_redirect");
  EXPECT_EQ(refused.Value("email"), "OTHER@a.test");
  // Posting it again, with the redirect's own address in other case, updates it in place.
  Page("update_redirect",
       {{"rid", rid}, {"email", "R@a.test"}, {"name", "N"}, {"destinationEmails", "d"}});
  // The file must hold both redirects after the accepted update.
  auto db2 = FileDB();
  ASSERT_EQ(db2.Redirects->size(), 2u);
  // The updated redirect keeps its rid and its first place in the list.
  EXPECT_EQ((*db2.Redirects)[0].Rid, rid);
  EXPECT_EQ((*db2.Redirects)[0].Email, "R@a.test");
  EXPECT_EQ((*db2.Redirects)[0].Name, "N");
  EXPECT_EQ((*db2.Redirects)[0].Destinations, Strs{"d"});

  const std::string before = FileText();
  // An unknown rid deletes nothing and leaves the file as it was.
  Page("delete_redirect", {{"rid", "nope"}});
  EXPECT_EQ(FileText(), before);
  Page("delete_redirect", {{"rid", rid}});
  // The remaining redirect is deleted by the rid read back from the file, which empties the list.
  Shown last = Page("delete_redirect", {{"rid", (*FileDB().Redirects)[0].Rid}});
  EXPECT_EQ(last.Str("//div[@class='alert alert-dark']"), "Перенаправления отсутствуют");
  // With no redirects left, the file still holds an empty Redirects array.
  EXPECT_NE(FileText().find("\"Redirects\": []"), std::string::npos);

  // Both actions need an existing redirect, so a deleted rid makes Post return ErrNoSuchRid
  // instead of a page.
  for (const char* action : {"edit_redirect", "update_redirect"}) {
    auto r = Post(action,
                  {{"rid", rid}, {"email", "z@a.test"}, {"name", "z"}, {"destinationEmails", "z"}});
    ASSERT_FALSE(r) << action;
    EXPECT_TRUE(commerr::Is(r.error(), ErrNoSuchRid));
  }
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
