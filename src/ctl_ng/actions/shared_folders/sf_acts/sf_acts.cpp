/*
 * Draws the shared IMAP folder pages and carries out their changes. A Console built from the
 * session and params picks the form target, "/ctl" or "/user_ctl". Through Carry and Next it also
 * stamps the acting user into every link, so the next click keeps acting for the same mailbox.
 * Page builders (Domains, FolderList, AddFolderPage, EditFolder, AccessList) read p, get data from
 * the shared_folders tools and wrap it with Console::Framed. Handlers (HandleAddFolder,
 * HandleDeleteFolder, Grant, Revoke) make the change, build fresh params with Next, and call the
 * page that follows. The address and group access pages share one path driven by an AccessKind
 * table.
 */
#include "ctl_ng/actions/shared_folders/sf_acts/sf_acts.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string_view>

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/actions/shared_folders/tools/tools.h"
#include "ctl_ng/actions/smtp_acl/smtp_acl.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/tools.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/plaztk/tk/menu.h"
#include "plugins/actions/mailstorage/shared_folders.h"

namespace ctl_ng::actions::shared_folders::sf_acts {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace sft = shared_folders::tools;
namespace storage = plugins::actions::mailstorage;
using e::El;
using e::Els;
using pattern::HeadRow;
using pattern::Value;

namespace {

// Rows per page for folder and access lists. The bulk deletes get the same size, so "delete on
// page" reaches exactly the rows that were listed.
constexpr int64_t kPageSize = 20;
constexpr std::string_view kDanger = "btn btn-outline-danger btn-sm btn-block";
constexpr std::string_view kReset = "btn btn-outline-secondary btn-sm btn-block";

// p is taken by value and returned with mail_domain set. Every caller passes s.Domain, so a posted
// domain never outlives this call.
Params dom2args(Params p, const std::string& domain) {
  p["mail_domain"] = domain;
  return p;
}

// Returns a copy of p without the given keys; keys that are absent are ignored.
Params paramsWithoutKey(const Params& p, std::initializer_list<std::string_view> keys) {
  Params out = p;
  for (auto k : keys) out.erase(std::string(k));
  return out;
}

// The console a page's forms go to. The administrator's own console is "/ctl"; the
// administrator acting for a mailbox (a posted "user_email") and every mailbox user work in
// "/user_ctl", whose forms carry the acting user so the next click acts for the same one.
class Console {
 public:
  // user_ is empty only for an administrator who posted no user_email. In every other case it is
  // the session's own user, not the posted value, which only decides whether user_ is set.
  Console(const structs::Session& s, const Params& p)
      : user_(s.IsAdmin && Value(p, "user_email").empty() ? "" : s.User),
        menu_(user_.empty() ? "/ctl" : "/user_ctl") {}

  const tk::Menu& m() const { return menu_; }
  const std::string& uri() const { return menu_.uri(); }

  // With an empty user_, p comes back unchanged, so "/ctl" links carry no user_email. Otherwise
  // any user_email already in p is overwritten.
  Params Carry(Params p) const {
    if (!user_.empty()) p["user_email"] = user_;
    return p;
  }
  // The parameters of a page that follows a change: fields of p, plus the acting user.
  Params Next(const Params& p, std::initializer_list<std::string_view> keys) const {
    // Each listed key is written even when p lacks it, taking whatever Value returns for that key.
    Params out;
    for (auto k : keys) out[std::string(k)] = Value(p, k);
    return Carry(std::move(out));
  }

  Result Framed(Result r, El content) const {
    // The back action's args are carried as well, so going back stays in the same console and
    // keeps the same acting user.
    if (r.BackAction) r.BackAction->Args = Carry(std::move(r.BackAction->Args));
    return macros::Block(uri(), std::move(r), std::move(content));
  }
  Result Fail(const ctx::Context& c, const commerr::Error& err) const {
    Result r = ctl_ng::tools::TracedServerError(c, err);
    // The error block is copied before r is moved into Framed, then drawn as the content of the
    // same console.
    El block = r.Block;
    return Framed(std::move(r), std::move(block));
  }

 private:
  std::string user_;
  tk::Menu menu_;
};

El Item(El control, Params attrs = {}) {
  // Any class given in attrs is replaced by "mb-1".
  attrs["class"] = "mb-1";
  return e::Li(std::move(attrs), std::move(control));
}

El Cell(El content) { return e::Td(std::move(content)); }

El ErrAlert(const Params& p) {
  const std::string msg = Value(p, "err_msg");
  // Without an err_msg the alert is a null element.
  if (msg.empty()) return nullptr;
  return e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(msg));
}

El Count(const std::string& search, int64_t total, std::string_view found, std::string_view all) {
  // The found text is used while a search is set, and the all text otherwise. Both are runtime
  // format strings, so each must hold the single "{}" that takes total.
  return e::P({}, e::Text(fmt::format(fmt::runtime(search.empty() ? all : found), total)));
}

// The page number of a list page: an empty one is page 1, written back so that every form
// built from p carries it.
commerr::Result<int64_t> ListPageNumber(Params& p) {
  // An empty page becomes "1" in p itself, so later forms built from p and ParsePage both see page
  // 1.
  if (Value(p, "page").empty()) p["page"] = "1";
  return smtp_acl::ParsePage(p["page"], 1);
}

// The page buttons unless everything fits on page 1; each repeats action with args and its
// page number.
El Pager(const Console& con, std::string_view action, int64_t total, int64_t page,
         const Params& args) {
  // Ceiling division: a total of 41 gives (41+19)/20 = 3 pages, and a total of 0 gives 0 pages.
  const int64_t pages = (total + kPageSize - 1) / kPageSize;
  // The pager is dropped only when there is at most one page and page 1 is shown. With a total of
  // 20 on page 2 (after deleting page 2's rows), pages is 1 but the pager stays, so the user can
  // get back.
  if (pages < 2 && page == 1) return nullptr;
  // The page count is capped at INT_MAX because Paginator takes an int.
  return tk::Paginator(static_cast<int>(std::min<int64_t>(pages, INT_MAX)), static_cast<int>(page),
                       [&](int n, const std::string& cls) {
                         // Each button gets its own copy of args with its page number, carried for
                         // the acting user.
                         Params q = args;
                         q["page"] = std::to_string(n);
                         return con.m().Item(action, std::to_string(n), cls, con.Carry(q));
                       });
}

// The filter form and, while a filter is set, its reset.
void FilterControls(const Console& con, Els& controls, const Params& p, std::string_view action,
                    std::string_view submitClass, Params itemAttrs = {}) {
  const std::string search = Value(p, "search");
  // The filter and reset links drop search and page, so a new filter starts from page 1 through
  // ListPageNumber.
  const Params rest = con.Carry(paramsWithoutKey(p, {"search", "page"}));
  controls.push_back(Item(
      con.m().SmallInputValueItem(action, "Фильтр", "search", "Искать", search, submitClass, rest),
      std::move(itemAttrs)));
  if (!search.empty())
    controls.push_back(Item(con.m().Item(action, "Сбросить фильтр", kReset, rest)));
}

// Whether the session may change the folder of path, or make one there: a level that only
// holds deeper folders is no one's.
commerr::Result<bool> MayChangeLevel(const ctx::Context& c, const structs::Session& s,
                                     const std::string& path) {
  // An administrator may always change a level. For anyone else, a path with no folder record is
  // free to use, and an existing folder needs its owner. Storage errors are passed up.
  if (s.IsAdmin) return true;
  auto exists = storage::SharedFolderExists(c, s.Domain, path);
  if (!exists) return commerr::Err(exists.error());
  if (!*exists) return true;
  return storage::IsSharedFolderOwner(c, s.Domain, path, s.User);
}

// --- access lists -----------------------------------------------------------------------

struct AccessKind {
  // Chooses the group tool calls and the group drop-list instead of the address ones.
  bool groups;
  // Action names of the list page, the grant handler and the revoke handler.
  std::string_view list, add, del;
  // Name of the posted parameter that holds one entry; each row's delete args set it.
  std::string_view field;
  // Count texts given to Count; each holds one "{}" for the total.
  std::string_view countFound, countAll;
  std::string_view header;
  // Confirmation texts. askOne gets the entry through its "{}", while askPage and askAll take no
  // argument.
  std::string_view askOne, askPage, askAll;
  std::string_view filterClass;
  // Page title; its "{}" gets the folder path decoded for display.
  std::string_view title;
};

constexpr AccessKind kEmails{
    .groups = false,
    .list = "sf_email_access",
    .add = "sf_add_email_access",
    .del = "sf_delete_email_access",
    .field = "email",
    .countFound = "Найдено адресов email: {}",
    .countAll = "Адресов email в списке: {}",
    .header = "email",
    .askOne = "Удалить доступ для email \"{}\"?",
    .askPage = "Удалить все адреса email на странице?",
    .askAll = "Удалить все адреса email?",
    .filterClass = "btn btn-outline-primary btn-sm btn-block",
    .title = "Список доступа для адресов email на папку: {}",
};

constexpr AccessKind kGroups{
    .groups = true,
    .list = "sf_group_access",
    .add = "sf_add_group_access",
    .del = "sf_delete_group_access",
    .field = "group",
    .countFound = "Найдено групп: {}",
    .countAll = "Групп в списке: {}",
    .header = "Группа",
    .askOne = "Удалить доступ для группы \"{}\"?",
    .askPage = "Удалить все группы на странице?",
    .askAll = "Удалить все группы?",
    .filterClass = "btn btn-outline-primary btn-sm",
    .title = "Список доступа для групп на папку: {}",
};

// base_dir and dir joined with U7join; an empty base_dir makes the path dir alone.
std::string PathOf(const Params& p) { return sft::U7join(Value(p, "base_dir"), Value(p, "dir")); }

El GrantControl(const ctx::Context& c, const structs::Session& s, const Console& con,
                const Params& p, const AccessKind& kind, const std::vector<std::string>& shown) {
  // The old entry and error are dropped so a grant form never reposts them.
  const Params hidden = con.Carry(paramsWithoutKey(p, {kind.field, "err_msg"}));
  if (!kind.groups) {
    return Item(con.m().SmallInputItem(kind.add, "email", "email", "Новый email",
                                       "btn btn-outline-primary btn-sm btn-block", hidden));
  }
  tk::KvList options;
  for (const auto& g : sft::GetGroups(c, s)) {
    if (std::find(shown.begin(), shown.end(), g) == shown.end())
      options.push_back({g, g, options.empty() ? "selected" : ""});
  }
  // With every group already shown there is nothing to add, and the null control is later erased.
  if (options.empty()) return nullptr;
  return Item(con.m().SmallDropListItem(kind.add, "Группа", "group", "Добавить",
                                        "btn btn-outline-primary", hidden, options));
}

Result AccessList(const ctx::Context& c, const structs::Session& s, Params& p,
                  const AccessKind& kind) {
  const Console con(s, p);
  // The page is parsed before anything else so that a bad page number fails the page, and "1" is
  // written into p when none was posted.
  auto page = ListPageNumber(p);
  if (!page) return con.Fail(c, page.error());
  p = dom2args(std::move(p), s.Domain);
  const std::string search = Value(p, "search");
  const std::string path = PathOf(p);
  // Only the administrator and the folder's creator see its grants.
  auto may = sft::MayChange(c, s, path);
  if (!may) return con.Fail(c, may.error());
  sft::Access got;
  // A session that may not change the folder keeps a default-built Access, so no entries are
  // listed and no grant is fetched.
  if (*may) {
    got = kind.groups ? sft::ListFolderAccessGroups(c, s, path, search, *page, kPageSize)
                      : sft::ListFolderAccessEmails(c, s, path, search, *page, kPageSize);
  }

  Els content{ErrAlert(p), Count(search, got.total, kind.countFound, kind.countAll)};
  if (!got.entries.empty()) {
    Els rows;
    for (const auto& entry : got.entries) {
      // Delete args keep the filter and page, so Revoke returns to the same view, plus the entry
      // under kind.field.
      Params args = con.Next(p, {"mail_domain", "base_dir", "dir", "search", "page"});
      args[std::string(kind.field)] = entry;
      rows.push_back(e::Tr(
          Cell(e::Text(entry)),
          Cell(con.m().ConfirmedMenuItem(kind.del, "Удалить", "btn btn-outline-danger",
                                         fmt::format(fmt::runtime(kind.askOne), entry), args))));
    }
    content.push_back(e::Table({{"class", "table"}}, HeadRow({kind.header, "Действие"}),
                               e::Tbody(std::move(rows))));
  }
  // The pager args leave out page, because Pager sets it on each button.
  content.push_back(Pager(con, kind.list, got.total, *page,
                          con.Next(p, {"mail_domain", "base_dir", "dir", "search"})));

  Result r;
  r.Title = fmt::format(fmt::runtime(kind.title), sft::U7Dir2Path(path));
  r.Controls.push_back(GrantControl(c, s, con, p, kind, got.entries));
  FilterControls(con, r.Controls, p, kind.list, kind.filterClass);
  if (!got.entries.empty()) {
    // "Delete on page" keeps search and page, so Revoke deletes what was listed. "Delete all"
    // drops both, so Revoke parses page as 0 and takes every entry.
    const Params rest = paramsWithoutKey(p, {kind.field, "err_msg"});
    r.Controls.push_back(Item(con.m().ConfirmedMenuItem(kind.del, "Удалить на странице", kDanger,
                                                        kind.askPage, con.Carry(rest))));
    r.Controls.push_back(
        Item(con.m().ConfirmedMenuItem(kind.del, "Удалить все", kDanger, kind.askAll,
                                       con.Carry(paramsWithoutKey(rest, {"page", "search"})))));
  }
  // Removes the null controls, such as a missing group drop-list.
  std::erase(r.Controls, nullptr);
  // Back goes to the folder's access menu with the list params; Framed adds the acting user.
  r.BackAction = tk::BackAction{"sf_edit_folder", paramsWithoutKey(p, {"err_msg"})};
  return con.Framed(std::move(r), e::Group(std::move(content)));
}

Result Grant(const ctx::Context& c, const structs::Session& s, Params& p, const AccessKind& kind) {
  const Console con(s, p);
  const std::string path = PathOf(p);
  const std::string to = Value(p, kind.field);
  // The kind picks the tool call, and an error from it fails the page.
  if (auto err = kind.groups ? sft::AddFolderAccessForGroup(c, s, path, to)
                             : sft::AddFolderAccessForEmail(c, s, path, to))
    return con.Fail(c, err);
  // After a grant the list restarts from base_dir and dir alone: no filter, and page 1 through
  // ListPageNumber.
  Params next = dom2args(con.Next(p, {"base_dir", "dir"}), s.Domain);
  return AccessList(c, s, next, kind);
}

Result Revoke(const ctx::Context& c, const structs::Session& s, Params& p, const AccessKind& kind) {
  const Console con(s, p);
  // No page: every entry that matches the filter.
  auto page = smtp_acl::ParsePage(Value(p, "page"), 0);
  if (!page) return con.Fail(c, page.error());
  const std::string path = PathOf(p);
  const std::string which = Value(p, kind.field);
  const std::string search = Value(p, "search");
  // An empty entry means a bulk revoke of the page, or of everything when page is 0.
  if (auto err = kind.groups
                     ? sft::DelFolderAccessForGroup(c, s, path, which, search, *page, kPageSize)
                     : sft::DelFolderAccessForEmail(c, s, path, which, search, *page, kPageSize))
    return con.Fail(c, err);
  // Search and page are kept so the same view of the list is drawn after the revoke.
  Params next = dom2args(con.Next(p, {"base_dir", "dir", "search", "page"}), s.Domain);
  return AccessList(c, s, next, kind);
}

}  // namespace

Result Domains(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  // Only domains that already have shared folders are offered.
  auto domains = storage::GetDomainsHaveSharedFolders(c);
  if (!domains) return con.Fail(c, domains.error());
  Result r;
  r.Title = "Общие папки для домена";
  // With no such domain, the page is the title alone.
  if (domains->empty()) return con.Framed(std::move(r), nullptr);
  tk::KvList options;
  for (const auto& d : *domains) options.push_back({d, d, options.empty() ? "selected" : ""});
  // The choice opens the folder list at the root, with base_dir "", for the selected mail_domain.
  El choice = con.m().DropListItem("sf_folder_list", "", "mail_domain", "Далее",
                                   "btn btn-outline-primary btn-block",
                                   con.Carry({{"base_dir", ""}}), options);
  El table =
      e::Table({{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
               e::Tbody(e::Tr(e::Tag("td", {{"class", "col-2"}}, {e::Text("Почтовый домен")}),
                              e::Tag("td", {{"class", "col-3"}}, {choice}))));
  return con.Framed(std::move(r), table);
}

Result FolderList(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto page = ListPageNumber(p);
  if (!page) return con.Fail(c, page.error());
  // mail_domain is forced to the session's domain before any link is built from p.
  p = dom2args(std::move(p), s.Domain);
  const std::string base = Value(p, "base_dir");
  const std::string search = Value(p, "search");
  // ListFolder logs a storage failure and returns an empty Level, so the page draws with no rows
  // instead of an error.
  const sft::Level level = sft::ListFolder(c, s, base, search, *page, kPageSize);

  Els content{Count(search, level.total, "Найдено папок: {}", "Папок в списке: {}")};
  if (!level.rows.empty()) {
    Els rows;
    for (const auto& row : level.rows) {
      const std::string& name = row->Name;
      // row->Name is the encoded child part that GroupLevel left, so joining it to base gives the
      // child's full path.
      const std::string path = sft::U7join(base, name);
      const std::string shown = helpers::FromImap4Utf7(name);
      Els cells{Cell(con.m().Item("sf_folder_list", shown, "btn btn-outline-dark",
                                  con.Carry({{"base_dir", path}, {"mail_domain", s.Domain}})))};
      // Only an administrator sees the owner column, and the header chosen below matches it.
      if (s.IsAdmin) cells.push_back(Cell(e::Text(row->Creator)));
      // The permission check runs once per row, and a storage error from any row fails the whole
      // page.
      auto mine = MayChangeLevel(c, s, path);
      if (!mine) return con.Fail(c, mine.error());
      if (*mine) {
        // Edit args point at this one folder. Delete args also keep search and page, so
        // HandleDeleteFolder comes back to the same list view.
        Params one = con.Carry({{"base_dir", base}, {"dir", name}, {"mail_domain", s.Domain}});
        Params del = one;
        del["search"] = search;
        del["page"] = Value(p, "page");
        cells.push_back(Cell(e::Div(
            {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
            con.m().Item("sf_edit_folder", "Редактировать доступ", "btn btn-outline-primary", one),
            con.m().ConfirmedMenuItem("sf_delete_folder", "Удалить", "btn btn-outline-danger",
                                      fmt::format("Удалить папку \"{}\"?", shown), del))));
      } else {
        cells.push_back(Cell(e::Text("Создана другим пользователем")));
      }
      rows.push_back(e::Tr(std::move(cells)));
    }
    El head =
        s.IsAdmin ? HeadRow({"Папка", "Владелец", "Действие"}) : HeadRow({"Папка", "Действие"});
    content.push_back(e::Table({{"class", "table"}}, head, e::Tbody(std::move(rows))));
  }
  // The pager repeats the domain, level and filter; Pager adds the page.
  content.push_back(Pager(con, "sf_folder_list", level.total, *page,
                          {{"mail_domain", s.Domain}, {"base_dir", base}, {"search", search}}));

  Result r;
  const std::string where = sft::U7Dir2Path(base);
  // An empty base_dir decodes to "", and the title then names the root folder.
  r.Title = "Содержимое " + (where.empty() ? std::string("корневой папки") : "папки: " + where);
  r.Controls.push_back(Item(con.m().Item(
      "sf_add_folder_page", "Добавить папку", "btn btn-outline-primary btn-sm  btn-block",
      con.Carry({{"base_dir", base}, {"mail_domain", s.Domain}}))));
  // dir is dropped so a filter or reset never posts a folder name.
  FilterControls(con, r.Controls, paramsWithoutKey(p, {"dir"}), "sf_folder_list",
                 "btn btn-outline-primary btn-sm", {{"style", "max-width: 230px;"}});
  if (!level.rows.empty()) {
    // As on the access lists, "delete on page" keeps search and page, and "delete all" drops them
    // so the whole level is deleted.
    const Params rest = paramsWithoutKey(p, {"dir", "err_msg"});
    r.Controls.push_back(
        Item(con.m().ConfirmedMenuItem("sf_delete_folder", "Удалить на странице", kDanger,
                                       "Удалить все папки на странице?", con.Carry(rest))));
    r.Controls.push_back(Item(
        con.m().ConfirmedMenuItem("sf_delete_folder", "Удалить все", kDanger, "Удалить все папки?",
                                  con.Carry(paramsWithoutKey(rest, {"page", "search"})))));
  }
  // Back exists only below the root. BaseDirParent turns "a.b" into "a" and "a" into "", which is
  // the root.
  if (!base.empty()) {
    r.BackAction = tk::BackAction{
        "sf_folder_list", {{"base_dir", sft::BaseDirParent(base)}, {"mail_domain", s.Domain}}};
  }
  return con.Framed(std::move(r), e::Group(std::move(content)));
}

Result AddFolderPage(const ctx::Context&, structs::Session& s, Params& p) {
  const Console con(s, p);
  // The form is built by hand, so user_email is added only for "/user_ctl", matching what Carry
  // would add.
  El form = e::Form(
      {{"method", "post"},
       {"enctype", "application/x-www-form-urlencoded"},
       {"accept-charset", "utf-8"},
       {"action", con.uri()}},
      tk::Hidden("action", "sf_add_folder"), tk::Hidden("mail_domain", Value(p, "mail_domain")),
      tk::Hidden("base_dir", Value(p, "base_dir")),
      con.uri() == "/user_ctl" ? tk::Hidden("user_email", s.User) : nullptr,
      e::Table({{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
               e::Tbody(e::Tr(Cell(e::Input({{"type", "text"},
                                             {"name", "cname"},
                                             {"class", "form-control"},
                                             {"placeholder", "Имя папки"}})),
                              Cell(tk::Submit("Добавить", "btn btn-outline-primary"))))));
  Result r;
  r.Title = "Новая общая папка";
  // Back leaves out the error and the typed name, returning to the level's list.
  r.BackAction = tk::BackAction{"sf_folder_list", paramsWithoutKey(p, {"err_msg", "cname"})};
  return con.Framed(std::move(r), e::Group({ErrAlert(p), form}));
}

Result HandleAddFolder(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  std::string typed = Value(p, "cname");
  // A typed name is one folder directly below the level shown, never a deeper path.
  std::replace(typed.begin(), typed.end(), '.', '_');
  // Both separators are replaced, so "x.y/z" becomes "x_y_z".
  std::replace(typed.begin(), typed.end(), '/', '_');
  // The name is encoded after the replacement, so its encoded form holds no '.' separator either.
  const std::string name = helpers::ToImap4Utf7(typed);
  const std::string base = Value(p, "base_dir");
  // An empty name, or one no IMAP client could be shown, never reaches the storage.
  const std::string message = !sft::IsFolderPath(sft::U7join(base, name))
                                  ? std::string("Ошибка сервера")
                                  : sft::AddFolder(c, s, base, name);
  // Any message, whether an error or "already exists", redraws the form with err_msg and the same
  // base_dir; the typed name is not kept.
  if (!message.empty()) {
    Params next = dom2args(con.Next(p, {"base_dir"}), s.Domain);
    next["err_msg"] = message;
    return AddFolderPage(c, s, next);
  }
  // On success the access menu of the new folder opens, with dir set to its encoded name.
  Params next = dom2args(con.Next(p, {"base_dir"}), s.Domain);
  next["dir"] = name;
  return EditFolder(c, s, next);
}

Result EditFolder(const ctx::Context&, structs::Session& s, Params& p) {
  const Console con(s, p);
  // All of p is passed on, so both access pages get base_dir, dir and mail_domain.
  const Params args = con.Carry(p);
  El menu = e::Ul(
      {{"class", "list-group"}},
      e::Li({{"class", "list-group-item list-group-item-action"}},
            con.m().Item("sf_email_access", "Доступ для пользователей", "btn btn-link", args)),
      e::Li({{"class", "list-group-item list-group-item-action"}},
            con.m().Item("sf_group_access", "Доступ для групп", "btn btn-link", args)));
  Result r;
  r.Title = "Редактирование папки: " + sft::U7Dir2Path(PathOf(p));
  // Back returns to the list of the level that holds this folder.
  r.BackAction = tk::BackAction{"sf_folder_list",
                                {{"base_dir", Value(p, "base_dir")}, {"mail_domain", s.Domain}}};
  return con.Framed(std::move(r), menu);
}

Result HandleDeleteFolder(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  // No page: every folder of the level.
  auto page = smtp_acl::ParsePage(Value(p, "page"), 0);
  if (!page) return con.Fail(c, page.error());
  // An empty dir means a bulk delete of the listed page, or of the whole level when page is 0.
  if (auto err = sft::DeleteFolder(c, s, Value(p, "base_dir"), Value(p, "dir"), Value(p, "search"),
                                   *page, kPageSize))
    return con.Fail(c, err);
  // The list comes back with the same filter and page after the delete.
  Params next = dom2args(con.Next(p, {"base_dir", "search", "page"}), s.Domain);
  return FolderList(c, s, next);
}

Result EmailAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  // The exported access handlers only pick kEmails or kGroups and delegate to the shared code.
  return AccessList(c, s, p, kEmails);
}
Result GroupAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  return AccessList(c, s, p, kGroups);
}
Result HandleAddEmailAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  return Grant(c, s, p, kEmails);
}
Result HandleAddGroupAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  return Grant(c, s, p, kGroups);
}
Result HandleDeleteEmailAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  return Revoke(c, s, p, kEmails);
}
Result HandleDeleteGroupAccess(const ctx::Context& c, structs::Session& s, Params& p) {
  return Revoke(c, s, p, kGroups);
}

}  // namespace ctl_ng::actions::shared_folders::sf_acts
