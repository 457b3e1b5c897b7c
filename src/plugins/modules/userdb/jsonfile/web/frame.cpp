/*
 * Builds the pieces that every page of the JSON user-database console shares. Each button and form
 * it makes posts to "/ctl" with action "userdb_ctl" and carries "sub_action", "SourceID" and
 * "PluginName", and the next request uses these to name its page and its source. A refused save
 * goes through Refuse, which puts "errMsg" into the parameters and calls the page function again.
 * That page shows the message through ErrAlert, which FormBlock places above its form. The
 * remaining helpers turn textarea text into a cleaned list, turn a list back into lines, and make
 * ids for new objects.
 */
#include "plugins/modules/userdb/jsonfile/web/frame.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/helpers/randomid/randomid.h"
#include "libs/helpers/text.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/widgets.h"

namespace plugins::modules::userdb::jsonfile::web {

namespace e = plaztk::elements;

// These are returned as the request's error, instead of a page, when a posted id names no object.
const commerr::Error ErrNoSuchUid = commerr::New("no user with this id");
const commerr::Error ErrNoSuchGid = commerr::New("no group with this id");
const commerr::Error ErrNoSuchRid = commerr::New("no redirect with this id");

namespace {

// Every button and form posts to this path with this action, and the sub_action then picks the
// page.
constexpr const char* kCtl = "/ctl";
constexpr const char* kCtlAction = "userdb_ctl";

// The frame keys are assigned after the caller's entries, so they replace any entry with the same
// name. For example, params {"gid":"g1"} with action "edit_group" gives gid,
// sub_action=edit_group, SourceID and PluginName.
Params WithFrame(Params params, std::string_view action, const std::string& sourceID,
                 const std::string& pluginName) {
  params["sub_action"] = std::string(action);
  params["SourceID"] = sourceID;
  params["PluginName"] = pluginName;
  return params;
}

}  // namespace

El MenuItem(const std::string& sourceID, const std::string& pluginName, std::string_view action,
            std::string_view name, std::string_view cls, Params params) {
  return tk::NewMenu(kCtl).Item(kCtlAction, name, cls,
                                WithFrame(std::move(params), action, sourceID, pluginName));
}

El ConfirmedMenuItem(const std::string& sourceID, const std::string& pluginName,
                     std::string_view action, std::string_view name, std::string_view warn,
                     std::string_view cls, Params params) {
  return tk::NewMenu(kCtl).ConfirmedMenuItem(
      kCtlAction, name, cls, warn, WithFrame(std::move(params), action, sourceID, pluginName));
}

// It uses the same three keys as the buttons, so going back is a post of the named page for the
// same source.
tk::BackAction back(std::string_view action, const std::string& pluginName,
                    const std::string& sourceID) {
  return {
      kCtlAction,
      {{"sub_action", std::string(action)}, {"PluginName", pluginName}, {"SourceID", sourceID}}};
}

std::string MapItemDefaultEmpty(const std::string& key, const Params& m) {
  return MapItemDefault(key, "", m);
}

// A present but empty value wins over the default: for {"k":""}, key "k" with default "d" gives
// "".
std::string MapItemDefault(const std::string& key, const std::string& defaultVal, const Params& m) {
  auto it = m.find(key);
  return it == m.end() ? defaultVal : it->second;
}

// msg is stored under "errMsg" in the caller's own params before cb runs, so the page that cb
// builds sees both the message and every value the user typed.
Page Refuse(const ctx::Context& c, std::string msg, LoadedJson& j, Params& params,
            const ActionFunc& cb) {
  params["errMsg"] = std::move(msg);
  return cb(c, j, params);
}

Page ErrSaveObjectEmptyField(const ctx::Context& c, std::string_view field, LoadedJson& j,
                             Params& params, const ActionFunc& cb) {
  return Refuse(c, fmt::format("{} не может быть пустым", field), j, params, cb);
}

namespace {
// This is a linear scan where the first equal entry wins, so a duplicated id reports its first
// position.
int IdxIn(const structs::List<std::string>& list, std::string_view id) {
  const auto& items = structs::Items(list);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == id) return static_cast<int>(i);
  return -1;
}
}  // namespace

int memberUserIdxByUid(const JsonGroup& g, std::string_view uid) {
  return IdxIn(g.MemberUsers, uid);
}
int memberGroupIdxByGid(const JsonGroup& g, std::string_view gid) {
  return IdxIn(g.MemberGroups, gid);
}

// Each of the three buttons posts its list page for this source; the main page sets no back action
// and no controls.
Page pageMain(const ctx::Context&, LoadedJson& j, Params&) {
  Els items;
  for (auto [action, label] :
       {std::pair{"user_list", "Пользователи"}, std::pair{"group_list", "Группы"},
        std::pair{"redirect_list", "Перенаправления"}})
    items.push_back(e::Li({{"class", "list-group-item list-group-item-action"}},
                          MenuItem(j.ID, j.PluginName, action, label, "btn btn-link")));
  tk::Result r;
  r.Title = "Управление локальной базой пользователей и групп JSON";
  r.Block = e::Ul({{"class", "list-group"}}, std::move(items));
  return r;
}

// It starts a new parameter set, so "errMsg" and the typed form values of the finished request do
// not reach the page shown next.
Params Fresh(const LoadedJson& j) { return {{"PluginName", j.PluginName}, {"SourceID", j.ID}}; }

// It returns an empty error on success; a failed write is traced and handed up, so the caller
// returns it instead of a page.
commerr::Error Save(const ctx::Context& c, LoadedJson& j) {
  if (auto err = j.SaveDB(c)) return commerr::Trace(err);
  return {};
}

tk::Result ListPage(const LoadedJson& j, std::string title, const std::vector<std::string>& head,
                    const std::vector<ListRow>& rows, std::string_view emptyText,
                    std::string_view addAction, std::string_view addLabel) {
  tk::Result r;
  r.Title = std::move(title);
  // With no rows, the whole table, header included, is replaced by a single alert showing
  // emptyText.
  if (rows.empty()) {
    r.Block = e::DivLine({{"class", "alert alert-dark"}, {"role", "alert"}}, e::Text(emptyText));
  } else {
    Els ths;
    for (const auto& h : head) ths.push_back(e::Th({{"scope", "col"}}, e::Text(h)));
    Els trs;
    for (const auto& row : rows) {
      Els tds;
      for (const auto& cell : row.cells) tds.push_back(e::Td(e::Text(cell)));
      // The row's buttons go into one extra last cell, so head needs a label for that column after
      // the cell labels.
      tds.push_back(e::Td(e::DivLine(
          {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}}, row.buttons)));
      trs.push_back(e::Tr(std::move(tds)));
    }
    r.Block =
        e::Table({{"class", "table"}}, e::Thead(e::Tr(std::move(ths))), e::Tbody(std::move(trs)));
  }
  // The add button is shown whether or not there are rows.
  r.Controls = {e::Li({{"class", "mb-1"}}, MenuItem(j.ID, j.PluginName, addAction, addLabel,
                                                    "btn btn-outline-primary btn-sm btn-block"))};
  r.BackAction = back("main", j.PluginName, j.ID);
  return r;
}

El ErrAlert(const Params& params) {
  std::string msg = MapItemDefaultEmpty("errMsg", params);
  // An absent or empty "errMsg" gives a null element, meaning no alert is shown.
  if (msg.empty()) return nullptr;
  return e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(msg));
}

El FormBlock(const LoadedJson& j, const Params& params, const FormSpec& f) {
  Els list = f.inputs;
  Els tail;
  // An empty idName leaves out the id field, and this is how the form for a new object differs
  // from an edit form.
  if (!f.idName.empty()) tail.push_back(tk::Hidden(f.idName, f.idValue));
  tail.push_back(tk::Hidden("SourceID", j.ID));
  tail.push_back(tk::Hidden("action", kCtlAction));
  tail.push_back(tk::Hidden("sub_action", f.subAction));
  tail.push_back(tk::Hidden("PluginName", j.PluginName));
  tail.push_back(tk::Submit(f.submit, "btn btn-outline-success"));
  Els form;
  // Both branches keep the same order of fields; they differ only in whether the hidden fields and
  // the submit button sit inside the list element.
  if (f.allInList) {
    list.insert(list.end(), tail.begin(), tail.end());
    form.push_back(e::Ul({{"class", "list-group"}}, std::move(list)));
  } else {
    form.push_back(e::Ul({{"class", "list-group"}}, std::move(list)));
    form.insert(form.end(), tail.begin(), tail.end());
  }
  // The alert comes first, so a refusal message appears above the form it concerns.
  return e::Group({ErrAlert(params), e::Form({{"action", kCtl},
                                              {"method", "post"},
                                              {"accept-charset", "utf-8"},
                                              {"enctype", "application/x-www-form-urlencoded"}},
                                             std::move(form))});
}

El DeleteControl(const LoadedJson& j, std::string_view action, std::string_view label,
                 std::string_view warn, const std::string& idName, const std::string& idValue) {
  // The id travels as the only extra parameter, and the button asks warn before it posts.
  return e::Li({{"class", "mb-1"}},
               ConfirmedMenuItem(j.ID, j.PluginName, action, label, warn,
                                 "btn btn-outline-danger btn-sm btn-block", {{idName, idValue}}));
}

std::string NewID() { return helpers::randomid::NewHex(); }

// Text is split on '\n' only, so a trailing '\r' stays on its line until the helper cleans it. For
// example, " a b \r\n\t\n c" splits into " a b \r", "\t" and " c", and the helper returns {"ab",
// "c"}.
std::vector<std::string> CleanList(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // When no newline is left, npos used as the length takes the rest of the text, so an empty
    // text still yields one empty line.
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return helpers::StringSliceWoSpaces(lines);
}

// This is the inverse of CleanList, used to show a stored list in a textarea; an empty list gives
// "".
std::string JoinLines(const std::vector<std::string>& list) {
  return fmt::format("{}", fmt::join(list, "\n"));
}

std::string Trim(std::string_view s) { return std::string(helpers::TrimSpace(s)); }

}  // namespace plugins::modules::userdb::jsonfile::web
