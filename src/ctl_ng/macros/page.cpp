/*
 * Builds the console's HTML pages as element trees. Page and UserPage choose the form endpoint
 * ("/ctl" or "/user_ctl") and the matching menu, then hand off to Document. Document turns the
 * result's sub-menu records into post forms and assembles the sidebar. It puts the result block in
 * a content column beside the sidebar, wraps both in Head and Body, and prefixes a doctype. Block
 * is meant to run earlier, when a view fills its Result: it stacks the title over the content and
 * adds separators and a back form to the controls. The session flags decide which menu entries
 * appear.
 */
#include "ctl_ng/macros/page.h"

#include <utility>

namespace ctl_ng::macros {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

namespace {

// Button classes shared by the main menu, the user menu and the sub-menu forms, so all three
// render alike.
constexpr const char* kMenuButton = "btn btn-link btn-sm btn-block";

// An empty list item whose top border draws the line. At indent zero it renders as the item with
// one blank line inside, which the tests compare against.
El Separator() { return e::Li({{"class", "border-top my-3"}}, e::Text("")); }

El Logo() {
  return e::Img({{"style",
                  "margin-left: auto; margin-right: auto; display: flex; justify-content: center; "
                  "margin-top: 5%;  margin-bottom: 10%"},
                 {"src", "/static/icons/logo-200x200.png"},
                 {"alt", "Ostel logo"},
                 {"width", "150"},
                 {"height", "150"}});
}

// Wraps each entry in an "mb-1" list item and keeps the order, so the sidebar list holds only list
// items. The tests count these items to check the menu.
Els WrapInItems(const Els& entries) {
  Els items;
  items.reserve(entries.size());
  for (const El& en : entries) items.push_back(e::Li({{"class", "mb-1"}}, en));
  return items;
}

// The four SMTP list actions sit in spans inside a dropdown whose toggle button relies on the
// "data-toggle" attribute. Their forms post to the same URI as m. The whole dropdown is a single
// entry, so its inner forms are not direct children of a menu item.
El SmtpAclDropDown(const tk::Menu& m) {
  constexpr const char* kItem = "text-left btn btn-link btn-sm btn-block";
  const std::pair<const char*, const char*> entries[] = {
      {"ips_whitelist", "Белый. IP серверов отправителей"},
      {"senders_whitelist", "Белый. email отправителей"},
      {"ips_blacklist", "Чёрный. IP серверов отправителей"},
      {"senders_blacklist", "Чёрный. email отправителей"},
  };
  Els items;
  for (const auto& [action, caption] : entries) {
    items.push_back(e::Span({{"class", "dropdown-item"}}, m.Item(action, caption, kItem)));
  }
  return e::Div({{"class", "dropdown"}},
                e::TextButton({{"class", "btn btn-link btn-sm btn-block dropdown-toggle"},
                               {"data-toggle", "dropdown"},
                               {"aria-expanded", "false"}},
                              "Белый и чёрный списки SMTP"),
                e::Div({{"class", "dropdown-menu border border-danger"}}, std::move(items)));
}

// The shared builder for both page kinds; ctlURI must match the menu so that sub-menu forms post
// to the same endpoint.
std::string Document(const std::string& ctlURI, Els menu, const tk::Result& result) {
  const tk::Menu sub(ctlURI);
  Els subMenu;
  subMenu.reserve(result.SubMenu.size());
  for (const tk::SubMenu& r : result.SubMenu) {
    // The record's own parameters are copied first and "sub_action" is then written over them, so
    // a "sub_action" key in SubParams is replaced by SubAction.
    e::Params p = r.SubParams;
    p["sub_action"] = r.SubAction;
    // Sub-menu forms are pushed without a list item around them, unlike the main menu entries.
    subMenu.push_back(sub.Item(r.Action, r.Title, kMenuButton, p));
  }
  // Sidebar order: menu, then a separator and the sub-menu only if there is one, then the
  // controls, a separator and logout.
  El sidebar = macros::Sidebar(std::move(menu), std::move(subMenu), result.Controls);
  El content = e::Div({{"class", "col py-3"}}, result.Block);
  El doc = e::Html({{"lang", "ru"}}, macros::Head(result.Title, result.Script, result.CSS),
                   macros::Body({sidebar, content}));
  // Renders from indent zero. The doctype is plain text because the element tree has no node for
  // it.
  return "<!DOCTYPE html>\n" + doc->Html(0);
}

}  // namespace

std::string_view Version() { return OSTEL_CONSOLE_VERSION; }

// The title goes through e::Text, which escapes it; the test turns "<DKIM>" into "&lt;DKIM&gt;".
// An empty title adds no paragraph, and the block is then only the content.
tk::Result Block(std::string_view ctlURI, tk::Result result, El content) {
  Els parts;
  if (!result.Title.empty()) {
    parts.push_back(e::P({{"class", "text-center font-weight-bold"}}, e::Text(result.Title)));
  }
  parts.push_back(std::move(content));
  // A separator goes before the controls only when there are some, because Sidebar adds none
  // between the menu part and the controls. Example: Controls {c} plus a BackAction gives
  // [separator, c, separator, back]; no controls and no back action leave Controls empty.
  if (!result.Controls.empty()) result.Controls.insert(result.Controls.begin(), Separator());
  if (result.BackAction) {
    result.Controls.push_back(Separator());
    // The back form posts to ctlURI with the stored action and its arguments as hidden inputs.
    result.Controls.push_back(
        e::Li({{"class", "mb-1"}},
              tk::NewMenu(std::string(ctlURI))
                  .Item(result.BackAction->Action, "Назад",
                        "btn btn-outline-secondary btn-sm btn-block", result.BackAction->Args)));
  }
  result.Block = e::Group(std::move(parts));
  return result;
}

std::string Page(const structs::Session& s, const tk::Result& result) {
  return Document("/ctl", macros::Menu(tk::NewMenu("/ctl"), s), result);
}

std::string UserPage(const structs::Session& s, const tk::Result& result) {
  return Document("/user_ctl", macros::UserMenu(tk::NewMenu("/user_ctl"), s), result);
}

// The title text is escaped after the fixed prefix. The page's own script and CSS come after the
// two library scripts, so they load last in the head.
El Head(std::string_view titleStr, El scriptBlock, El cssBlock) {
  return e::Head(
      e::Meta({{"charset", "utf-8"}}),
      e::Meta({{"http-equiv", "content-type"}, {"content", "text/html; charset=utf-8"}}),
      e::Title("Панель управления Ostel | " + std::string(titleStr)),
      e::Link({{"rel", "stylesheet"}, {"href", "/static/css/bootstrap.min.css"}}),
      e::Link({{"rel", "icon"}, {"href", "/static/icons/favicon-32x32.png"}, {"sizes", "32x32"}}),
      e::Link(
          {{"rel", "icon"}, {"href", "/static/icons/favicon-192x192.png"}, {"sizes", "192x192"}}),
      e::Link({{"rel", "apple-touch-icon"},
               {"href", "/static/icons/favicon-180x180.png"},
               {"sizes", "180x180"}}),
      e::Meta(
          {{"name", "msapplication-TileImage"}, {"content", "/static/icons/favicon-270x270.png"}}),
      e::ScriptRemote({{"src", "/static/js/jquery-3.6.1.min.js"}}),
      e::ScriptRemote({{"src", "/static/js/bootstrap.bundle.min.js"}}),
      // Absent blocks are null children, which write nothing.
      std::move(scriptBlock), std::move(cssBlock));
}

// The fixed footer covers the bottom of the viewport, and the 70px bottom padding keeps the end of
// the page from sliding under it. The row's "flex-nowrap" keeps the sidebar and content side by
// side.
El Body(Els bodyBlock) {
  return e::Tag("body", {{"style", "padding-bottom: 70px; overflow-x: hidden;"}},
                {e::Div({{"class", "row flex-nowrap"}}, std::move(bodyBlock)),
                 e::Tag("footer", {{"class", "text-center text-lg-start text-muted text-white"}},
                        {e::Div({{"class", "fixed-bottom opacity-100 text-center p-2"},
                                 {"style", "background-color: rgba(0, 0, 0, 1);"}},
                                e::Text("Почтовый сервер Ostel " + std::string(Version())))})});
}

// A single container with no sidebar row and no footer.
El BodyWithoutFooter(El bodyBlock) {
  return e::Body(e::Div({{"class", "container p-3"}}, std::move(bodyBlock)));
}

// Ten items always appear, plus the logo. Flags add migration, the SMTP dropdown, shared folders,
// and calendars with books. With every flag on the list grows to 16, and to 17 with the logout
// Sidebar adds.
Els Menu(const tk::Menu& m, const structs::Session& s) {
  Els entries{Logo(), m.Item("main", "Информационная панель", kMenuButton),
              m.Item("settings", "Основные настройки", kMenuButton),
              m.Item("dkim", "DKIM", kMenuButton)};
  if (s.MigrationMode) entries.push_back(m.Item("migration", "Мигрируемые домены", kMenuButton));
  if (s.SmtpACL) entries.push_back(SmtpAclDropDown(m));
  entries.push_back(m.Item("banned_ips", "Заблокированные IP", kMenuButton));
  entries.push_back(m.Item("userdb_providers", "Провайдеры БД пользователей", kMenuButton));
  entries.push_back(m.Item("mail_storages", "Хранилища почты", kMenuButton));
  entries.push_back(m.Item("rules_rules_types", "Маршрутизация", kMenuButton));
  if (s.HaveSharedFolders) {
    entries.push_back(m.Item("shared_folder_domains", "Общие папки", kMenuButton));
  }
  if (s.HaveCalendarsAndBooks) {
    entries.push_back(m.Item("calendars", "Календари", kMenuButton));
    entries.push_back(m.Item("books", "Адресные книги", kMenuButton));
  }
  entries.push_back(m.Item("smtp_queue", "Очередь SMTP", kMenuButton));
  entries.push_back(m.Item("settingsdb", "БД параметров", kMenuButton));
  entries.push_back(m.Item("misc", "Инструменты", kMenuButton));
  return WrapInItems(entries);
}

Els UserMenu(const tk::Menu& m, const structs::Session& s) {
  // Every user-menu form carries the session's user as "user_email", so each posted action knows
  // whose mailbox it is for.
  const e::Params p{{"user_email", s.User}};
  // The logo, profile and rules entries always appear; recovery, shared folders, and calendars
  // with books depend on the flags.
  Els entries{Logo(), m.Item("main", "Профиль пользователя", kMenuButton, p),
              m.Item("rules", "Правила обработки входящих писем", kMenuButton, p)};
  if (s.RecoveryEnabled) {
    entries.push_back(m.Item("recovery_settings", "Папка восстановления", kMenuButton, p));
  }
  if (s.HaveSharedFolders) {
    entries.push_back(m.Item("sf_folder_list", "Общие папки", kMenuButton, p));
  }
  if (s.HaveCalendarsAndBooks) {
    entries.push_back(m.Item("calendars", "Календари", kMenuButton, p));
    entries.push_back(m.Item("books", "Адресные книги", kMenuButton, p));
  }
  return WrapInItems(entries);
}

// Logout always posts to "/logout" through its own menu, whatever endpoint the page uses.
El Sidebar(Els menu, Els subMenu, Els controls) {
  Els items = std::move(menu);
  if (!subMenu.empty()) {
    items.push_back(Separator());
    // Sub-menu elements are copied in, so the caller's vector is left untouched.
    items.insert(items.end(), subMenu.begin(), subMenu.end());
  }
  items.insert(items.end(), controls.begin(), controls.end());
  items.push_back(Separator());
  items.push_back(e::Li(
      {{"class", "mb-1"}},
      tk::NewMenu("/logout").Item("logout", "Выход", "btn btn-outline-danger btn-sm btn-block")));
  return e::Div({{"class", "flex-shrink-0 p-3 bg-white border-right sticky-top"},
                 {"style", "width: auto; align-self: flex-start;"}},
                e::Ul({{"class", "list-unstyled ps-0"}, {"id", "menu"}}, std::move(items)));
}

}  // namespace ctl_ng::macros
