// The access pages of one collection: the menu of the two lists, the lists of the grants to
// addresses and to groups with their permission selects, the add forms, and the grant,
// permission change and revocation actions.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/actions/collections/internal.h"
#include "ctl_ng/actions/collections/list_tools.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/userdb/groups.h"

namespace ctl_ng::actions::collections {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

namespace {

// CheckGrant returns this, traced, for any posted permission other than the exact strings "all"
// and "read". These are the same two values Permissions() offers in the selects.
const commerr::Error ErrBadPermission = commerr::New("permission is neither all nor read");
// CheckGrant returns this when "access_to" is empty or absent. It checks the permission first, so
// a post where both are wrong reports only the permission.
const commerr::Error ErrNoGrantee = commerr::New("empty grantee");

// What differs between the grants to addresses and those to groups.
struct Branch {
  // These are full action names built by Family::Act from the family prefix. For example, with the
  // prefix "cals_" and the group branch, list is "cals_group_access" and remove is
  // "cals_delete_group_access".
  std::string list, addMenu, add, update, remove;
  // These are fmt formats with one placeholder for the total. CountLine uses countFound while a
  // search is set and countAll otherwise.
  std::string_view countFound{}, countAll{};
  // askOne takes the grantee in its one placeholder; askPage and askAll are shown as they are.
  std::string_view askOne{}, askPage{}, askAll{};
  std::string_view addTitle{}, addLabel{};
};

// The kind ("group" or "email") picks both the action suffixes and the texts. The views point at
// string literals, which have static storage, so the returned Branch never refers to freed text.
// The list names here must equal the literal "email_access" and "group_access" that EditAccess
// links to.
Branch BranchOf(const Family& f, bool groups) {
  const char* kind = groups ? "group" : "email";
  Branch b{.list = f.Act(fmt::format("{}_access", kind)),
           .addMenu = f.Act(fmt::format("add_{}_access_menu", kind)),
           .add = f.Act(fmt::format("add_{}_access", kind)),
           .update = f.Act(fmt::format("update_{}_access_perm", kind)),
           .remove = f.Act(fmt::format("delete_{}_access", kind))};
  if (groups) {
    b.countFound = "Найдено групп: {}";
    b.countAll = "Групп в списке: {}";
    b.askOne = "Удалить доступ для группы \"{}\"?";
    b.askPage = "Удалить все группы на странице?";
    b.askAll = "Удалить все группы?";
    b.addTitle = "Добавить группу";
    b.addLabel = "Группа";
  } else {
    b.countFound = "Найдено адресов email: {}";
    b.countAll = "Адресов email в списке: {}";
    b.askOne = "Удалить доступ для email \"{}\"?";
    b.askPage = "Удалить все адреса email на странице?";
    b.askAll = "Удалить все адреса email?";
    b.addTitle = "Добавить email";
    b.addLabel = "Email";
  }
  return b;
}

// Builds one row per entry of Permissions(): the caption from PermissionDesc, the permission as
// value, and "selected" on the entry equal to chosen. For example, chosen "read" gives ("Полный",
// "all", "") and ("Только чтение", "read", "selected"). A chosen value that is neither marks no
// row.
tk::KvList PermissionRows(std::string_view chosen) {
  tk::KvList rows;
  for (const auto& perm : Permissions())
    rows.push_back({std::string(PermissionDesc(perm)), perm, perm == chosen ? "selected" : ""});
  return rows;
}

// The format comes from the Family at run time, hence fmt::runtime. Its single placeholder gets
// the posted name, or an empty string when the name was not posted. A format needing more than one
// argument makes fmt throw.
std::string Titled(std::string_view format, const Params& p, std::string_view nameKey) {
  return fmt::format(fmt::runtime(format), Value(p, nameKey));
}

// The collection's own fields as posted.
Params Identity(const Family& f, const Params& p) {
  // Every key is always present, with an empty value when it was not posted. Forms built from this
  // map therefore post back the id that OwnedId checks and the name that Titled shows.
  return {{"mail_domain", Value(p, "mail_domain")},
          {std::string(f.idKey), Value(p, f.idKey)},
          {std::string(f.nameKey), Value(p, f.nameKey)}};
}

// The grantee and permission of a grant or a permission change: only the two permissions,
// and a name.
commerr::Error CheckGrant(const Params& p) {
  const std::string perm = Value(p, "permissions");
  if (perm != "all" && perm != "read") return commerr::Trace(ErrBadPermission);
  if (Value(p, "access_to").empty()) return commerr::Trace(ErrNoGrantee);
  return {};
}

}  // namespace

// The page only draws links: no ownership lookup happens here, while each list it leads to runs
// OwnedId. Both links carry all of p, so the id, name and domain reach the list.
Result EditAccess(const Family& f, const ctx::Context&, structs::Session& s, Params& p) {
  const Console con(s, p);
  Els items;
  for (auto [caption, action] : {std::pair{"Доступ для пользователей", f.Act("email_access")},
                                 std::pair{"Доступ для групп", f.Act("group_access")}}) {
    items.push_back(e::Li({{"class", "list-group-item list-group-item-action"}},
                          con.m().Item(action, caption, "btn btn-link", con.Carry(p))));
  }
  Result r;
  r.Title = Titled(f.accessMenuTitle, p, f.nameKey);
  r.BackAction = tk::BackAction{f.Act("my_list"), p};
  return con.Framed(std::move(r), e::Ul({{"class", "list-group"}}, std::move(items)));
}

// The steps run in this order: read search, let ListPage fill an absent page with "1" in p, check
// ownership, then fetch one page of kPageSize grants. Every failure returns the console's error
// page before anything is drawn.
Result AccessList(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                  Params& p) {
  const Console con(s, p);
  const Branch b = BranchOf(f, groups);
  const std::string search = Value(p, "search");
  auto page = ListPage(p);
  if (!page) return con.Fail(c, page.error());
  // Only the address branch shows a posted err_msg; the group branch ignores it.
  const std::string errMsg = groups ? std::string() : Value(p, "err_msg");
  auto id = OwnedId(f, c, s, p);
  if (!id) return con.Fail(c, id.error());
  auto got = f.storage->grants(c, s.Domain, *id, groups, search, *page, kPageSize);
  if (!got) return con.Fail(c, got.error());
  std::vector<std::string> choices;
  // The group add control offers every group of the domain that is not among the listed grantees.
  // listed holds only the current page's rows, so a group granted on another page still appears as
  // a choice.
  if (groups) {
    auto all = plugins::actions::userdb::GetGroups(c, s.Domain);
    if (!all) return con.Fail(c, all.error());
    std::set<std::string> listed;
    for (const Grant& g : got->rows) listed.insert(g.accessTo);
    choices = *all;
    // Sorting makes the alphabetically first remaining group the preselected option.
    std::sort(choices.begin(), choices.end());
    std::erase_if(choices, [&](const std::string& n) { return listed.count(n) > 0; });
  }

  const Params identity = Identity(f, p);
  Els rows;
  // Each row's hidden fields repeat the collection identity, the grantee, the search and the page.
  // An update or delete therefore re-renders the same filtered page.
  for (const Grant& g : got->rows) {
    Params hidden = identity;
    hidden["access_to"] = g.accessTo;
    hidden["search"] = search;
    hidden["page"] = p["page"];
    Params formAttrs{{"id", "form_" + g.accessTo}};
    if (groups) formAttrs["style"] = "min-width: 400px;";
    // Changing the select submits its form at once, so each permission change is one post of the
    // update action.
    El select =
        tk::BsSelectOnChange("permissions", PermissionRows(g.permissions), "this.form.submit();");
    rows.push_back(e::Tr(e::Td(e::Text(g.accessTo)),
                         e::Td(PostForm(con, b.update, hidden, {select}, std::move(formAttrs))),
                         e::Td(con.m().ConfirmedMenuItem(
                             b.remove, "Удалить", "btn btn-outline-danger",
                             fmt::format(fmt::runtime(b.askOne), g.accessTo), con.Carry(hidden)))));
  }
  Els content;
  // The alert goes above the count line, so a posted error message is the first thing on the page.
  if (!errMsg.empty()) {
    content.push_back(
        e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(errMsg)));
  }
  content.push_back(CountLine(search, got->total, b.countFound, b.countAll));
  if (!rows.empty()) {
    content.push_back(e::Table({{"class", "table"}}, HeadRow({"email", "Доступ", "Действие"}),
                               e::Tbody(std::move(rows))));
  }
  // Pager adds the page number to each button itself; it returns null when there is a single page
  // and the current page is 1.
  Params pagerArgs = identity;
  pagerArgs["search"] = search;
  content.push_back(Pager(con, b.list, got->total, *page, pagerArgs));

  // An add form's back button brings the name it offered.
  p.erase("access_to");
  // Both delete controls use this class; they are drawn only when the current page has rows.
  const std::string danger = "btn btn-outline-danger btn-sm btn-block";
  Els controls;
  // Addresses get a free text input. Groups get a drop list only when some group remains. When
  // every choice is taken, no add control is drawn at all.
  if (!groups) {
    controls.push_back(ControlItem(
        con.m().SmallInputItem(b.addMenu, "email", "access_to", "Добавить",
                               "btn btn-outline-primary btn-sm btn-block", con.Carry(p)),
        {{"style", getStyle(s.User)}}));
  } else if (!choices.empty()) {
    tk::KvList options;
    // Only the first option, the first after sorting, is marked selected.
    for (const auto& n : choices) options.push_back({n, n, options.empty() ? "selected" : ""});
    controls.push_back(
        ControlItem(con.m().SmallDropListItem(b.addMenu, "", "access_to", "Добавить",
                                              "btn btn-outline-primary", con.Carry(p), options),
                    {{"style", getStyle(s.User)}}));
  }
  FilterControls(con, s, controls, p, b.list);
  // The page delete carries page and search, and access_to has just been erased. The all delete
  // also drops page and search, so DeleteAccess hands revoke page 0 and an empty search.
  if (!got->rows.empty()) {
    controls.push_back(ControlItem(
        con.m().ConfirmedMenuItem(b.remove, "Удалить на странице", danger, b.askPage, con.Carry(p)),
        {}));
    controls.push_back(
        ControlItem(con.m().ConfirmedMenuItem(b.remove, "Удалить все", danger, b.askAll,
                                              con.Carry(paramsWithoutKey(p, {"page", "search"}))),
                    {}));
  }
  Result r;
  r.Title = Titled(groups ? f.groupListTitle : f.emailListTitle, p, f.nameKey);
  r.Controls = std::move(controls);
  // The back button returns to the access menu carrying p, so the id and name survive the trip.
  r.BackAction = tk::BackAction{f.Act("edit_access"), p};
  return con.Framed(std::move(r), e::Group(std::move(content)));
}

// No check happens here; the grantee is only displayed. CheckGrant and the ownership check run
// when the add form is posted.
Result AddAccessMenu(const Family& f, bool groups, const ctx::Context&, structs::Session& s,
                     Params& p) {
  const Console con(s, p);
  const Branch b = BranchOf(f, groups);
  Params hidden = Identity(f, p);
  hidden["access_to"] = Value(p, "access_to");
  Els hiddenFields;
  // The identity and the grantee become hidden inputs in the table's last row, inside the form.
  // PostForm then gets an empty hidden map and adds only the action and user_email.
  for (const auto& [k, v] : hidden) hiddenFields.push_back(tk::Hidden(k, v));
  El table =
      e::Table({{"class", "table w-auto"},
                {"style", "margin-left: auto; margin-right: auto; min-width: 400px;"}},
               e::Tbody(e::Tr(e::Td(e::Text(b.addLabel)), e::Td(e::Text(Value(p, "access_to")))),
                        e::Tr(e::Td(e::Text("Доступ")),
                              e::Td(tk::BsSelect("permissions", PermissionRows("all")))),
                        e::Tr(e::Td(std::move(hiddenFields)),
                              e::Td(tk::Submit("Добавить", "btn btn-outline-success btn-block")))));
  Result r;
  r.Title = std::string(b.addTitle);
  // p still holds access_to, so the list's add control is drawn again with the offered name.
  r.BackAction = tk::BackAction{b.list, p};
  return con.Framed(std::move(r), PostForm(con, b.add, {}, {table}));
}

namespace {

// A grant or a permission change (store is the family's grant or regrant).
Result Store(const Family& f, bool groups, const ctx::Context& c, structs::Session& s, Params& p,
             decltype(Storage::grant) store) {
  const Console con(s, p);
  auto id = OwnedId(f, c, s, p);
  if (!id) return con.Fail(c, id.error());
  if (auto err = CheckGrant(p)) return con.Fail(c, err);
  if (auto err = store(c, s.Domain, *id, {Value(p, "access_to"), groups}, Value(p, "permissions")))
    return con.Fail(c, err);
  // The grantee is dropped before the list is drawn so that no control of the list posts it again.
  p.erase("access_to");
  return AccessList(f, groups, c, s, p);
}

}  // namespace

Result AddAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                 Params& p) {
  // UpdateAccess below differs only in passing regrant; both pointers have the same signature.
  return Store(f, groups, c, s, p, f.storage->grant);
}

Result UpdateAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                    Params& p) {
  return Store(f, groups, c, s, p, f.storage->regrant);
}

// An absent page becomes 0; a present but malformed one fails before any ownership lookup.
// access_to is empty for the page and all deletes, because the list erased it before drawing them.
// Afterwards AccessList's ListPage turns an absent page back into "1".
Result DeleteAccess(const Family& f, bool groups, const ctx::Context& c, structs::Session& s,
                    Params& p) {
  const Console con(s, p);
  int64_t page = 0;
  if (const std::string text = Value(p, "page"); !text.empty()) {
    auto v = ParseInt64(text);
    if (!v) return con.Fail(c, commerr::Trace(commerr::Wrap(ErrBadNumber, "page")));
    page = *v;
  }
  auto id = OwnedId(f, c, s, p);
  if (!id) return con.Fail(c, id.error());
  if (auto err = f.storage->revoke(c, s.Domain, *id, {Value(p, "access_to"), groups},
                                   Value(p, "search"), page, kPageSize))
    return con.Fail(c, err);
  p.erase("access_to");
  return AccessList(f, groups, c, s, p);
}

}  // namespace ctl_ng::actions::collections
