/*
 * Checks the page builders in two ways. Some tests compare rendered HTML text exactly, indentation
 * included. Others parse a whole page with the probe document and query it by XPath for counts,
 * attribute values and text. Session flags are switched all off or all on, to show the fixed menu
 * entries and the flag-dependent ones. Text comparison is kept where the parser rejects the
 * markup, as with forms placed straight inside the list.
 */
#include "ctl_ng/macros/page.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::macros {
namespace {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using plaztk::htmlprobe::Doc;

// Renders each control at indent zero with a trailing newline, so the output can be compared with
// kSeparator, which carries that newline.
std::string Controls(const tk::Result& r) {
  std::string out;
  for (const El& c : r.Controls) out += c->Html(0) + "\n";
  return out;
}

// The rendered Separator at indent zero, with the newline Controls adds.
const char* kSeparator = "<li class=\"border-top my-3\">\n\n</li>\n";

TEST(Block, TitleParagraphAndContent) {
  tk::Result r;
  r.Title = "Ключи <DKIM>";
  // The title's angle brackets must come out escaped in the paragraph, and the content follows
  // right after the paragraph's closing tag.
  r = Block("/ctl", std::move(r), e::Text("content"));
  EXPECT_EQ(r.Block->Html(0),
            "    <p class=\"text-center font-weight-bold\">\n"
            "Ключи &lt;DKIM&gt;\n"
            "    </p>content");
  EXPECT_TRUE(r.Controls.empty());
  // An empty Result adds no paragraph, so the block renders as the content alone.
  EXPECT_EQ(Block("/ctl", tk::Result{}, e::Text("c")).Block->Html(0), "c");
}

TEST(Block, ControlsAndBackAction) {
  El ctl = e::Li({{"class", "mb-1"}}, e::Text("mine"));

  tk::Result onlyControls;
  onlyControls.Controls = {ctl};
  // One existing control gets a separator in front of it and nothing after it when there is no
  // back action.
  EXPECT_EQ(Controls(Block("/ctl", onlyControls, nullptr)),
            std::string(kSeparator) + "<li class=\"mb-1\">\nmine\n</li>\n");

  tk::Result onlyBack;
  onlyBack.BackAction = tk::BackAction{"dkim", {{"d", "x.org"}}};
  tk::Result back = Block("/user_ctl", onlyBack, nullptr);
  // With no controls, only the trailing separator and the back form are added: two items, not
  // three.
  ASSERT_EQ(back.Controls.size(), 2u);
  EXPECT_EQ(back.Controls[0]->Html(0) + "\n", kSeparator);
  // The back form posts to the given URI, here "/user_ctl", with the action and each argument as
  // hidden inputs.
  EXPECT_EQ(back.Controls[1]->Html(0),
            "<li class=\"mb-1\">\n"
            "    <form accept-charset=\"utf-8\" action=\"/user_ctl\" method=\"post\">\n"
            "        <input name=\"action\" type=\"hidden\" value=\"dkim\" />\n"
            "        <input name=\"d\" type=\"hidden\" value=\"x.org\" />\n"
            "        <input class=\"btn btn-outline-secondary btn-sm btn-block\" type=\"submit\" "
            "value=\"Назад\" />\n"
            "    </form>\n"
            "</li>");

  tk::Result both;
  both.Controls = {ctl};
  both.BackAction = tk::BackAction{"dkim", {}};
  tk::Result b = Block("/ctl", both, nullptr);
  // Separator, the original control (the same pointer), separator, back form.
  ASSERT_EQ(b.Controls.size(), 4u);
  EXPECT_EQ(b.Controls[0]->Html(0) + "\n", kSeparator);
  EXPECT_EQ(b.Controls[1], ctl);
  EXPECT_EQ(b.Controls[2]->Html(0) + "\n", kSeparator);
  EXPECT_NE(b.Controls[3]->Html(0).find("value=\"Назад\""), std::string::npos);
}

TEST(Head, ExactLayout) {
  // Rendered at indent 4, so children sit at 8 spaces. The raw style block is written without
  // indentation, and the null script block writes nothing.
  EXPECT_EQ(
      Head("a<b", nullptr, e::Raw("<style></style>"))->Html(4),
      "    <head>\n"
      "        <meta charset=\"utf-8\" />\n"
      "        <meta content=\"text/html; charset=utf-8\" http-equiv=\"content-type\" />\n"
      "        <title>Панель управления Ostel | a&lt;b</title>\n"
      "        <link href=\"/static/css/bootstrap.min.css\" rel=\"stylesheet\" />\n"
      "        <link href=\"/static/icons/favicon-32x32.png\" rel=\"icon\" sizes=\"32x32\" />\n"
      "        <link href=\"/static/icons/favicon-192x192.png\" rel=\"icon\" "
      "sizes=\"192x192\" />\n"
      "        <link href=\"/static/icons/favicon-180x180.png\" rel=\"apple-touch-icon\" "
      "sizes=\"180x180\" />\n"
      "        <meta content=\"/static/icons/favicon-270x270.png\" "
      "name=\"msapplication-TileImage\" />\n"
      "        <script src=\"/static/js/jquery-3.6.1.min.js\"></script>\n"
      "        <script src=\"/static/js/bootstrap.bundle.min.js\"></script>\n"
      "<style></style>\n"
      "    </head>");
}

TEST(BodyWithoutFooter, OneContainer) {
  EXPECT_EQ(BodyWithoutFooter(e::Text("x"))->Html(0),
            "<body>\n    <div class=\"container p-3\">\nx\n    </div>\n</body>");
}

// Sets every session flag to the same value so that one call covers either extreme of the menus.
structs::Session AllFlags(bool on) {
  structs::Session s;
  s.User = "u@example.org";
  s.SmtpACL = s.MigrationMode = s.HaveSharedFolders = s.HaveCalendarsAndBooks = s.RecoveryEnabled =
      on;
  return s;
}

std::vector<std::string> Actions(const Doc& doc) {
  // Takes only forms that are direct children of menu items. This leaves out the logo item and the
  // forms inside the SMTP dropdown.
  return doc.Strings("//ul[@id='menu']/li/form/input[@name='action']/@value");
}

TEST(Page, AdminMenuEntries) {
  Doc off(Page(AllFlags(false), tk::Result{}));
  // Logo, ten fixed entries and logout make 12.
  EXPECT_EQ(off.Count("//ul[@id='menu']/li[@class='mb-1']"), 12u);  // 11 entries and "Выход"
  EXPECT_EQ(Actions(off),
            (std::vector<std::string>{"main", "settings", "dkim", "banned_ips", "userdb_providers",
                                      "mail_storages", "rules_rules_types", "smtp_queue",
                                      "settingsdb", "misc", "logout"}));
  EXPECT_EQ(off.Count("//div[@class='dropdown']"), 0u);

  Doc on(Page(AllFlags(true), tk::Result{}));
  // Five more items than with the flags off: migration, the SMTP dropdown, shared folders,
  // calendars and books. The dropdown adds no action here, because its forms are nested deeper.
  EXPECT_EQ(on.Count("//ul[@id='menu']/li[@class='mb-1']"), 17u);
  EXPECT_EQ(Actions(on),
            (std::vector<std::string>{"main", "settings", "dkim", "migration", "banned_ips",
                                      "userdb_providers", "mail_storages", "rules_rules_types",
                                      "shared_folder_domains", "calendars", "books", "smtp_queue",
                                      "settingsdb", "misc", "logout"}));
  EXPECT_EQ(on.Strings("//div[@class='dropdown-menu border border-danger']/span/form/"
                       "input[@name='action']/@value"),
            (std::vector<std::string>{"ips_whitelist", "senders_whitelist", "ips_blacklist",
                                      "senders_blacklist"}));
  EXPECT_EQ(on.String("//div[@class='dropdown']/button"), "Белый и чёрный списки SMTP");
  EXPECT_EQ(on.String("//div[@class='dropdown']/button/@data-toggle"), "dropdown");
  // The first form in the document belongs to the first menu entry and posts to the admin
  // endpoint.
  EXPECT_EQ(on.Strings("//form/@action")[0], "/ctl");
  EXPECT_EQ(on.String("//form[input[@value='logout']]/@action"), "/logout");
  EXPECT_EQ(on.String("//input[@value='Выход']/@class"), "btn btn-outline-danger btn-sm btn-block");
}

TEST(Page, UserMenuEntries) {
  Doc off(UserPage(AllFlags(false), tk::Result{}));
  EXPECT_EQ(Actions(off), (std::vector<std::string>{"main", "rules", "logout"}));
  // Exactly one menu item holds the logo image.
  EXPECT_EQ(off.Count("//ul[@id='menu']/li[img]"), 1u);
  Doc on(UserPage(AllFlags(true), tk::Result{}));
  EXPECT_EQ(Actions(on),
            (std::vector<std::string>{"main", "rules", "recovery_settings", "sf_folder_list",
                                      "calendars", "books", "logout"}));
  // Six forms carry user_email: main, rules, recovery, shared folders, calendars and books. Logout
  // comes from a separate menu without that parameter.
  EXPECT_EQ(on.Count("//form[@action='/user_ctl']/input[@name='user_email' and "
                     "@value='u@example.org']"),
            6u);
  EXPECT_EQ(on.Count("//form[@action='/ctl']"), 0u);
}

TEST(Page, DocumentFrame) {
  tk::Result r;
  r.Title = "x<y";
  std::string html = Page(AllFlags(false), Block("/ctl", r, e::Text("body")));
  // The page must start with the doctype line followed by the html and head tags, with no leading
  // bytes.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"ru\">\n    <head>\n", 0), 0u);
  Doc doc(html);
  EXPECT_TRUE(doc.Errors().empty()) << doc.Errors().front();
  // The parser unescapes the title, so the raw "<" is read back; this shows it was escaped in the
  // source.
  EXPECT_EQ(doc.String("/html/head/title"), "Панель управления Ostel | x<y");
  // The trailing spaces are the indentation before the paragraph's closing tag.
  EXPECT_EQ(doc.String("//div[@class='col py-3']/p"), "\nx<y\n                    ");
  EXPECT_EQ(doc.String("//footer/div"),
            "\nПочтовый сервер Ostel " + std::string(Version()) + "\n            ");
  EXPECT_EQ(doc.String("/html/body/@style"), "padding-bottom: 70px; overflow-x: hidden;");
  // The row holds two divs: the sidebar and the content column.
  EXPECT_EQ(doc.Count("/html/body/div[@class='row flex-nowrap']/div"), 2u);
  EXPECT_EQ(doc.String("//img/@style"),
            "margin-left: auto; margin-right: auto; display: flex; justify-content: center; "
            "margin-top: 5%;  margin-bottom: 10%");
  EXPECT_FALSE(Version().empty());
}

TEST(Page, EmptyTitleAndNullBlock) {
  std::string html = Page(AllFlags(false), tk::Result{});
  // An empty title still leaves the fixed prefix and separator text in the title.
  EXPECT_NE(html.find("<title>Панель управления Ostel | </title>"), std::string::npos);
  // A null Block gives an empty content column.
  EXPECT_NE(html.find("            <div class=\"col py-3\">\n            </div>\n"),
            std::string::npos);
}

// Without a sub-menu or controls, the only thing between the last entry and logout is the one
// separator.
TEST(Page, SidebarGoesFromLastEntryToSeparatorBeforeLogout) {
  std::string html = Page(AllFlags(false), tk::Result{});
  const std::string tail =
      "value=\"Инструменты\" />\n"
      "                        </form>\n"
      "                    </li>\n"
      "                    <li class=\"border-top my-3\">\n"
      "\n"
      "                    </li>\n"
      "                    <li class=\"mb-1\">\n"
      "                        <form accept-charset=\"utf-8\" action=\"/logout\" "
      "method=\"post\">\n";
  EXPECT_NE(html.find(tail), std::string::npos);
}

TEST(Page, SubMenuRecords) {
  tk::Result r;
  // Field order as the expected text shows it: title, action, sub_action and parameters. The
  // second record has no parameters, so it gets only the action and sub_action inputs.
  r.SubMenu = {{"Пользователи", "userdb_ctl", "user_list", {{"PluginName", "p"}}},
               {"Группы", "userdb_ctl", "group_list", {}}};
  // The sub-menu forms stand in the list as they are, which libxml2's HTML 4 parser does not
  // accept inside "ul" (browsers do), so the text is compared.
  const std::string want =
      "value=\"Инструменты\" />\n"
      "                        </form>\n"
      "                    </li>\n"
      "                    <li class=\"border-top my-3\">\n"
      "\n"
      "                    </li>\n"
      "                    <form accept-charset=\"utf-8\" action=\"/ctl\" method=\"post\">\n"
      "                        <input name=\"action\" type=\"hidden\" value=\"userdb_ctl\" />\n"
      "                        <input name=\"PluginName\" type=\"hidden\" value=\"p\" />\n"
      "                        <input name=\"sub_action\" type=\"hidden\" value=\"user_list\" />\n"
      "                        <input class=\"btn btn-link btn-sm btn-block\" type=\"submit\" "
      "value=\"Пользователи\" />\n"
      "                    </form>\n"
      "                    <form accept-charset=\"utf-8\" action=\"/ctl\" method=\"post\">\n"
      "                        <input name=\"action\" type=\"hidden\" value=\"userdb_ctl\" />\n"
      "                        <input name=\"sub_action\" type=\"hidden\" value=\"group_list\" />\n"
      "                        <input class=\"btn btn-link btn-sm btn-block\" type=\"submit\" "
      "value=\"Группы\" />\n"
      "                    </form>\n"
      "                    <li class=\"border-top my-3\">\n";
  EXPECT_NE(Page(AllFlags(false), r).find(want), std::string::npos);
  // The same records on a user page post to "/user_ctl", since Document's sub-menu uses the page's
  // endpoint.
  EXPECT_NE(UserPage(AllFlags(false), r)
                .find("<form accept-charset=\"utf-8\" action=\"/user_ctl\" "
                      "method=\"post\">\n                        <input "
                      "name=\"action\" type=\"hidden\" value=\"userdb_ctl\""),
            std::string::npos);
}

TEST(Page, ScriptAndCssAtEndOfHead) {
  tk::Result r;
  r.Script = e::ScriptRemote({{"src", "/static/js/page.js"}});
  r.CSS = e::CompactTag("style", {}, {e::Raw(".x{color:red}")});
  Doc doc(Page(AllFlags(false), r));
  // The page script is the third script, after the two library scripts that Head always adds.
  EXPECT_EQ(doc.String("/html/head/script[3]/@src"), "/static/js/page.js");
  // The CSS element is the head's last child.
  EXPECT_EQ(doc.String("/html/head/*[last()]"), ".x{color:red}");
}

}  // namespace
}  // namespace ctl_ng::macros
