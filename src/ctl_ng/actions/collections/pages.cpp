// The area menu, the domain choice, the two lists and the delete of collections.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/actions/collections/internal.h"
#include "ctl_ng/actions/collections/list_tools.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/tools.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/userdb/groups.h"

namespace ctl_ng::actions::collections {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

// Plain concatenation: the prefix "cals_" with "my_list" gives "cals_my_list".
std::string Family::Act(std::string_view suffix) const {
  return std::string(prefix) + std::string(suffix);
}

// Returns a copy; a key posted with an empty value and an absent key give the same result.
std::string Value(const Params& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? std::string() : it->second;
}

// A session administrator gets the "/ctl" console only while no user_email is posted. Otherwise
// this is the mailbox console with user_ set to the session's user. Members initialise in
// declaration order (admin_, user_, menu_), which lets user_ and menu_ read admin_.
Console::Console(const structs::Session& s, const Params& p)
    : admin_(s.IsAdmin && Value(p, "user_email").empty()),
      user_(admin_ ? std::string() : s.User),
      menu_(admin_ ? "/ctl" : "/user_ctl") {}

// On the mailbox console this overwrites any user_email already in p with user_.
Params Console::Carry(Params p) const {
  if (!admin_) p["user_email"] = user_;
  return p;
}

Els Console::Hidden(std::string_view action) const {
  Els out{tk::Hidden("action", action)};
  if (!admin_) out.push_back(tk::Hidden("user_email", user_));
  return out;
}

// The back button's arguments get user_email too, so leaving a page stays on the same console.
Result Console::Framed(Result r, El content) const {
  if (r.BackAction) r.BackAction->Args = Carry(std::move(r.BackAction->Args));
  return macros::Block(uri(), std::move(r), std::move(content));
}

// The block is copied out before r is moved into Framed, so the content does not depend on the
// order of argument evaluation.
Result Console::Fail(const ctx::Context& c, const commerr::Error& err) const {
  Result r = tools::TracedServerError(c, err);
  El block = r.Block;
  return Framed(std::move(r), std::move(block));
}

std::string_view PermissionDesc(std::string_view permission) {
  if (permission == "all") return "Полный";
  if (permission == "read") return "Только чтение";
  return "";
}

const std::vector<std::string>& Permissions() {
  // A function-local static, built once on first call.
  static const std::vector<std::string> list{"all", "read"};
  return list;
}

// The caller's attrs keep their own keys such as id and style, while method, encoding and action
// are always overwritten. The action URL is the console's URI.
El PostForm(const Console& con, std::string_view action, const Params& hidden, Els body,
            Params attrs) {
  attrs["method"] = "post";
  attrs["accept-charset"] = "utf-8";
  attrs["enctype"] = "application/x-www-form-urlencoded";
  attrs["action"] = con.uri();
  Els children = con.Hidden(action);
  for (const auto& [k, v] : hidden)
    if (k != "user_email" && k != "action") children.push_back(tk::Hidden(k, v));
  for (auto& b : body) children.push_back(std::move(b));
  return e::Form(std::move(attrs), std::move(children));
}

El PropertyForm(const Console& con, std::string_view action, const Params& hidden,
                std::string_view tableStyle, Els rows, std::string_view submit, El lastHidden) {
  // The submit row is appended after the caller's rows, with an empty first cell so the button
  // lines up under the value column.
  rows.push_back(
      e::Tr(e::Td(e::Text("")),
            e::Td(tk::Submit(submit, "btn btn-outline-success btn-block"), std::move(lastHidden))));
  return PostForm(con, action, hidden,
                  {e::Table({{"class", "table w-auto"}, {"style", std::string(tableStyle)}},
                            e::Tbody(std::move(rows)))});
}

El ControlItem(El control, Params attrs) {
  // Any class passed in attrs is replaced.
  attrs["class"] = "mb-1";
  return e::Li(std::move(attrs), std::move(control));
}

commerr::Result<int64_t> ListPage(Params& p) {
  // An empty or absent page is written back as "1", so later forms built from p carry it. Zero or
  // negative numbers pass through unchanged.
  if (Value(p, "page").empty()) p["page"] = "1";
  auto v = ParseInt64(p["page"]);
  if (!v) return commerr::Err(commerr::Wrap(ErrBadNumber, "page"));
  return *v;
}

El CountLine(const std::string& search, int64_t total, std::string_view found,
             std::string_view all) {
  // For example, no search, a total of 3 and the format "Групп в списке: {}" give "Групп в списке:
  // 3".
  return e::P({}, e::Text(fmt::format(fmt::runtime(search.empty() ? all : found), total)));
}

// The page buttons unless everything fits on page 1.
El Pager(const Console& con, std::string_view action, int64_t total, int64_t page,
         const Params& args) {
  // This is ceiling division: a total of 41 gives (41+19)/20 = 3 pages, and a total of 0 gives 0
  // pages. With a total of 5 but page 2, the pager still shows so the user can go back.
  const int64_t pages = (total + kPageSize - 1) / kPageSize;
  if (pages < 2 && page == 1) return nullptr;
  // The paginator takes int, so values are clamped into the int range.
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  return tk::Paginator(clamp(pages), clamp(page), [&](int n, const std::string& cls) {
    Params q = args;
    q["page"] = std::to_string(n);
    return con.m().Item(action, std::to_string(n), cls, con.Carry(q));
  });
}

// The filter form and, while a filter is set, its reset; both lead to page 1.
void FilterControls(const Console& con, const structs::Session& s, Els& controls, const Params& p,
                    std::string_view action) {
  const std::string search = Value(p, "search");
  // Dropping search and page makes both the new filter and the reset land on page 1, through
  // ListPage.
  const Params rest = con.Carry(paramsWithoutKey(p, {"search", "page"}));
  controls.push_back(
      ControlItem(con.m().SmallInputValueItem(action, "Фильтр", "search", "Искать", search,
                                              "btn btn-outline-primary btn-sm", rest),
                  {{"style", getStyle(s.User)}}));
  if (!search.empty()) {
    controls.push_back(ControlItem(
        con.m().Item(action, "Сбросить фильтр", "btn btn-outline-secondary btn-sm btn-block", rest),
        {}));
  }
}

El HeadRow(std::initializer_list<std::string_view> titles) {
  Els cells;
  for (auto t : titles) cells.push_back(e::Th({{"scope", "col"}}, e::Text(t)));
  return e::Thead(e::Tr(std::move(cells)));
}

commerr::Result<int64_t> OwnedId(const Family& f, const ctx::Context& c, const structs::Session& s,
                                 const Params& p) {
  // A malformed id fails with ErrBadNumber naming the key. A well-formed id the session user does
  // not own in the session domain fails with ErrNotOwner.
  auto id = ParseInt64(Value(p, f.idKey));
  if (!id) return commerr::Err(commerr::Wrap(ErrBadNumber, std::string(f.idKey)));
  auto owns = f.storage->owns(c, s.Domain, s.User, *id);
  if (!owns) return commerr::Err(owns.error());
  if (!*owns) return commerr::Err(ErrNotOwner);
  return *id;
}

Result Menu(const Family& f, const ctx::Context&, structs::Session& s, Params& p) {
  const Console con(s, p);
  std::vector<std::pair<std::string_view, std::string>> entries;
  // The administrator console offers the settings entry (only when the family has one) and the
  // domain choice. The mailbox console offers the user's own list and the shared list.
  if (con.admin()) {
    if (!f.settings.empty()) entries.emplace_back("Общие настройки", std::string(f.settings));
    entries.emplace_back(f.adminTitle, f.Act("domains"));
  } else {
    entries.emplace_back(f.userTitle, f.Act("my_list"));
    entries.emplace_back("Доступные мне", f.Act("shared_list"));
  }
  Els items;
  for (const auto& [caption, action] : entries) {
    items.push_back(e::Li({{"class", "list-group-item list-group-item-action"}},
                          con.m().Item(action, caption, "btn btn-link", con.Carry(p))));
  }
  Result r;
  r.Title = std::string(f.menuTitle);
  return con.Framed(std::move(r), e::Ul({{"class", "list-group"}}, std::move(items)));
}

Result Domains(const Family& f, const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto domains = plugins::actions::mailstorage::GetDomainsSupportsCalendarsAndBooks(c);
  if (!domains) return con.Fail(c, domains.error());
  tk::KvList options;
  // The first domain is preselected. With no domains, content stays a default El and only the
  // frame is drawn.
  for (const auto& d : *domains) options.push_back({d, d, options.empty() ? "selected" : ""});
  El content;
  if (!options.empty()) {
    content = e::Table(
        {{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
        e::Tbody(e::Tr(e::Td(e::DivLine({{"class", "col-2"}}, e::Text("Почтовый домен"))),
                       e::Td(con.m().DropListItem(f.Act("my_list"), "", "mail_domain", "Далее",
                                                  "btn btn-outline-primary btn-block",
                                                  con.Carry({}), options)))));
  }
  Result r;
  r.Title = std::string(f.domainsTitle);
  r.BackAction = tk::BackAction{std::string(f.menu), {}};
  return con.Framed(std::move(r), content);
}

Result MyList(const Family& f, const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  const std::string search = Value(p, "search");
  auto page = ListPage(p);
  if (!page) return con.Fail(c, page.error());
  // mail_domain is set to the session's domain, so every row, pager and control below carries it.
  p["mail_domain"] = s.Domain;
  auto got = f.storage->owned(c, s.Domain, s.User, search, *page, kPageSize);
  if (!got) return con.Fail(c, got.error());

  const std::string idKey(f.idKey), nameKey(f.nameKey);
  const std::string outline = "btn btn-outline-primary btn-sm btn-block";
  const std::string danger = "btn btn-outline-danger btn-sm btn-block";
  Els rows;
  for (const Owned& o : got->rows) {
    const Params row =
        con.Carry({{idKey, std::to_string(o.id)}, {nameKey, o.name}, {"mail_domain", s.Domain}});
    // The delete carries search and page, so Delete re-renders the same filtered page.
    Params del = row;
    del["search"] = search;
    del["page"] = p["page"];
    rows.push_back(
        e::Tr(e::Td(e::DivLine({{"class", "col-6"}}, e::Text(o.name))),
              e::Td(e::Div(
                  {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
                  con.m().Item(f.updatePage, "Свойства", outline, row),
                  con.m().Item(f.Act("edit_access"), "Редактировать доступ", outline, row),
                  con.m().ConfirmedMenuItem(f.remove, "Удалить", danger,
                                            fmt::format(fmt::runtime(f.askOne), o.name), del)))));
  }
  Els content{CountLine(search, got->total, f.countFound, f.countAll)};
  if (!rows.empty()) {
    content.push_back(e::Table({{"class", "table"}}, HeadRow({"Название", "Действие"}),
                               e::Tbody(std::move(rows))));
  }
  content.push_back(Pager(con, f.Act("my_list"), got->total, *page,
                          {{"mail_domain", p["mail_domain"]}, {"search", search}}));

  Els controls;
  const Params createHidden =
      f.createCarriesList ? paramsWithoutKey(p, {nameKey}) : Params{{"mail_domain", s.Domain}};
  controls.push_back(
      ControlItem(con.m().SmallInputItem(f.create, f.createPlaceholder, nameKey, "Создать", outline,
                                         con.Carry(createHidden)),
                  {{"style", getStyle(s.User)}}));
  FilterControls(con, s, controls, p, f.Act("my_list"));
  if (!got->rows.empty()) {
    // The page delete posts no id, so Delete uses id 0 with the page. The all delete also drops
    // page and search, giving page 0 as well.
    controls.push_back(
        ControlItem(con.m().ConfirmedMenuItem(f.remove, "Удалить на странице", danger, f.askPage,
                                              con.Carry(paramsWithoutKey(p, {idKey}))),
                    {}));
    controls.push_back(ControlItem(
        con.m().ConfirmedMenuItem(f.remove, "Удалить все", danger, f.askAll,
                                  con.Carry(paramsWithoutKey(p, {"page", "search", idKey}))),
        {}));
  }
  Result r;
  r.Title = std::string(con.admin() ? f.adminTitle : f.userTitle);
  r.Controls = std::move(controls);
  r.BackAction = tk::BackAction{std::string(f.menu), {}};
  return con.Framed(std::move(r), e::Group(std::move(content)));
}

Result SharedList(const Family& f, const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  const std::string search = Value(p, "search");
  auto page = ListPage(p);
  if (!page) return con.Fail(c, page.error());
  auto groups = plugins::actions::userdb::GetUserGroups(c, s.User);
  if (!groups) return con.Fail(c, groups.error());
  auto got = f.storage->shared(c, s.Domain, s.User, *groups, search, *page, kPageSize);
  if (!got) return con.Fail(c, got.error());

  Els rows;
  for (const Shared& r : got->rows) {
    rows.push_back(
        e::Tr(e::Td(e::DivLine({{"class", "col-3"}}, e::Text(r.name))),
              e::Td(e::DivLine({{"class", "col-3"}}, e::Text(r.owner))),
              e::Td(e::DivLine({{"class", "col-3"}}, e::Text(PermissionDesc(r.permissions))))));
  }
  Els content{CountLine(search, got->total, f.countFound, f.countAll)};
  if (!rows.empty()) {
    content.push_back(
        e::Table({{"class", "table "}, {"style", "margin-left: auto; margin-right: auto;"}},
                 HeadRow({"Название", "Владелец", "Доступ"}), e::Tbody(std::move(rows))));
  }
  content.push_back(Pager(con, f.Act("shared_list"), got->total, *page, {{"search", search}}));
  Els controls;
  FilterControls(con, s, controls, p, f.Act("shared_list"));
  Result r;
  r.Title = "Доступные мне";
  r.Controls = std::move(controls);
  r.BackAction = tk::BackAction{std::string(f.menu), {}};
  return con.Framed(std::move(r), e::Group(std::move(content)));
}

Result Delete(const Family& f, const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  int64_t page = 0;
  // An absent page becomes 0; a malformed one fails at once.
  if (const std::string text = Value(p, "page"); !text.empty()) {
    auto v = ParseInt64(text);
    if (!v) return con.Fail(c, commerr::Trace(commerr::Wrap(ErrBadNumber, "page")));
    page = *v;
  }
  int64_t id = 0;
  // An id that is empty or "0" means a page or all delete and skips the ownership check. Any other
  // id must pass OwnedId.
  if (const std::string text = Value(p, f.idKey); !text.empty() && text != "0") {
    auto owned = OwnedId(f, c, s, p);
    if (!owned) return con.Fail(c, owned.error());
    id = *owned;
  }
  if (auto err = f.storage->drop(c, s.Domain, s.User, id, Value(p, "search"), page, kPageSize))
    return con.Fail(c, err);
  // The id is erased so the redrawn list's controls do not post the deleted collection again;
  // MyList then renders from the same search and page.
  p.erase(std::string(f.idKey));
  return MyList(f, c, s, p);
}

}  // namespace ctl_ng::actions::collections
