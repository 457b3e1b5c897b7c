/*
 * Builds the console pages for the settings database. When the context holds no open database, the
 * pages offer a choice of database type. Otherwise they show a summary, or an edit form for a new
 * or current database. Page falls back to SelectType, whose choice posts to edit_settingsdb with
 * "new" set, so Edit builds an empty form for the chosen type. Edit's hidden fields carry
 * plugin_name and the save_settingsdb action, and Save reads plugin_name back before saving and
 * restarting. CheckSettings records a check result into the posted params and then calls Edit, so
 * the same form is drawn again with the result. Every facade error ends the page through Fail.
 */
#include "ctl_ng/actions/settingsdb/settingsdb.h"

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/plaztk/tk/menu.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "util/restart.h"

namespace ctl_ng::actions::settingsdb {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace facade = plugins::actions::settingsdb;
using pattern::Fail;
using pattern::Framed;

// The type choice posts to edit_settingsdb with "new"="true" and the chosen plugin in
// settingsdb_type, which sends Edit down its new-database branch.
Result SelectType(const ctx::Context& c, structs::Session&, Params&) {
  return pattern::SelectType(c, facade::GetSettingsDbPluginNamesDesc(c),
                             {"Выбор типа БД параметров", "Тип БД параметров", "edit_settingsdb",
                              "settingsdb_type", {{"new", "true"}}});
}

Result Page(const ctx::Context& c, structs::Session& s, Params& p) {
  auto db = ctx_funcs::GetCtxValues(c)->Settings;
  // With no database open there is nothing to summarise, so the type choice is shown instead.
  if (!db) return SelectType(c, s, p);
  auto desc = db->GetDesc(c);
  if (!desc) return Fail(c, desc.error());
  // The name is fetched only so that its error can stop the page; its value is not shown.
  if (auto name = db->GetName(c); !name) return Fail(c, name.error());
  tk::Result r;
  r.Title = "БД параметров";
  return Framed(std::move(r),
                pattern::CenteredTable({pattern::PluginRow("edit_settingsdb",
                                                           pattern::EditCaption(*desc), {}, false,
                                                           "", {})}));
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  auto values = ctx_funcs::GetCtxValues(c);
  auto db = values->Settings;
  // A non-empty "new" wins even while a database is open, so picking another type after "change
  // type" edits an empty configuration of that type rather than the current one.
  const bool isNew = !pattern::Value(p, "new").empty() || !db;
  std::string name;
  pattern::EditForm f;
  f.typeLabel = "Тип БД параметров";
  osteltypes::SettingsDescriptor rows;
  tk::Result r;
  if (isNew) {
    name = pattern::Value(p, "settingsdb_type");
    auto desc = facade::GetSettingsDbDesc(c, name);
    if (!desc) return Fail(c, desc.error());
    auto empty = facade::GetEmptySettingsDbSettings(c, name);
    if (!empty) return Fail(c, empty.error());
    f.desc = std::move(*desc);
    rows = std::move(*empty);
    r.Title = "Настройка новой БД параметров";
  } else {
    auto current = db->GetName(c);
    if (!current) return Fail(c, current.error());
    name = std::move(*current);
    auto desc = db->GetDesc(c);
    if (!desc) return Fail(c, desc.error());
    auto loaded = facade::LoadSettingsDbSettings(c, name);
    if (!loaded) return Fail(c, loaded.error());
    f.desc = std::move(*desc);
    rows = std::move(*loaded);
    r.Title = "Настройка текущей БД параметров";
    // The change-type control appears only when more than one settings plugin is known; with one
    // there is nothing to switch to.
    if (values->Plugins && values->Plugins->SettingsDbPluginCount(c) > 1) {
      r.Controls.push_back(pattern::Control("settingsdb_type", "Сменить тип БД параметров"));
    }
  }
  // "new" and "settingsdb_type" are echoed so that a check redraws the same branch, and
  // plugin_name is the key Save takes out of p.
  f.hidden = {{"new", pattern::Value(p, "new")},
              {"plugin_name", name},
              {"settingsdb_type", pattern::Value(p, "settingsdb_type")},
              {"action", "save_settingsdb"}};
  return pattern::SingleEditPage(p, std::move(f), std::move(r), rows,
                                 facade::GetCheckSettingsBlock(c, name), "settingsdb");
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // The check result is noted into p before Edit runs, so the redrawn form shows it alongside the
  // values just posted.
  pattern::NoteCheck(c, facade::CheckSettings(c, pattern::Value(p, "plugin_name"), p), p);
  return Edit(c, s, p);
}

Result Save(const ctx::Context& c, structs::Session&, Params& p) {
  // plugin_name is required; a missing one fails the page before anything is saved.
  auto name = tools::PopFromMap("plugin_name", p);
  if (!name) return Fail(c, name.error());
  if (auto err = facade::SaveSettingsDb(c, *name, p)) return Fail(c, err);
  // The restart runs only after a successful save, because a save error has already returned.
  util::Restart(c);
  tk::Result r;
  return Framed(std::move(r), e::DivLine({{"class", "alert alert-success"}, {"role", "alert"}},
                                         e::Text("БД параметров настроена")));
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  // Both sub_action and PluginName must be posted; either one missing fails the page before the
  // database is looked at.
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  auto id = tools::PopFromMap("PluginName", p);
  if (!id) return Fail(c, id.error());
  auto db = ctx_funcs::GetCtxValues(c)->Settings;
  if (!db) return Fail(c, commerr::New("no settings database is open"));
  // The rest of p goes to the plugin's own web handler, and CtlResult turns its reply into a page,
  // using the given message when the reply is unusable.
  return pattern::CtlResult(c, db->Web(c, *id, *sub, p), "settingsdb_ctl returns invalid result");
}

}  // namespace ctl_ng::actions::settingsdb
