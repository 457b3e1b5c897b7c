// What every page of the console family shares: the buttons that post back into the page
// table, the back target, parameter reading, refusals, and the list and form shapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/plaztk/elements/elements.h"
#include "plugins/modules/userdb/jsonfile/web/pages.h"

namespace plugins::modules::userdb::jsonfile::web {

namespace tk = plaztk::tk;
using plaztk::elements::El;
using plaztk::elements::Els;
using Params = osteltypes::FormValues;
using Page = commerr::Result<tk::Result>;
using structs::JsonGroup;
using udb::LoadedJson;

// A button posting "userdb_ctl" with "sub_action" = action, "SourceID", "PluginName" and
// every entry of params as hidden fields.
El MenuItem(const std::string& sourceID, const std::string& pluginName, std::string_view action,
            std::string_view name, std::string_view cls, Params params = {});
// The same, asking warn before it posts.
El ConfirmedMenuItem(const std::string& sourceID, const std::string& pluginName,
                     std::string_view action, std::string_view name, std::string_view warn,
                     std::string_view cls, Params params = {});
// The back button of a page: "userdb_ctl" with the page action.
tk::BackAction back(std::string_view action, const std::string& pluginName,
                    const std::string& sourceID);

std::string MapItemDefaultEmpty(const std::string& key, const Params& m);
// The value when the key is present, also when it is empty; else defaultVal.
std::string MapItemDefault(const std::string& key, const std::string& defaultVal, const Params& m);

// Shows cb's form again with msg above it and the typed values in it.
Page Refuse(const ctx::Context& c, std::string msg, LoadedJson& j, Params& params,
            const ActionFunc& cb);
// Refuse with "<field> не может быть пустым".
Page ErrSaveObjectEmptyField(const ctx::Context& c, std::string_view field, LoadedJson& j,
                             Params& params, const ActionFunc& cb);

// Position of the id in the group's member list, or -1 (exact comparison).
int memberUserIdxByUid(const JsonGroup& g, std::string_view uid);
int memberGroupIdxByGid(const JsonGroup& g, std::string_view gid);

Page pageMain(const ctx::Context& c, LoadedJson& j, Params& params);

// --- shapes shared by the pages -----------------------------------------------------------

// The parameters a page is shown with after a change: "PluginName" and "SourceID".
Params Fresh(const LoadedJson& j);
// Writes the changed database; a failure is the request's error.
commerr::Error Save(const ctx::Context& c, LoadedJson& j);

struct ListRow {
  std::vector<std::string> cells;
  Els buttons;
};
// The list page: its table, or the empty-state alert; the add button; back to "main".
tk::Result ListPage(const LoadedJson& j, std::string title, const std::vector<std::string>& head,
                    const std::vector<ListRow>& rows, std::string_view emptyText,
                    std::string_view addAction, std::string_view addLabel);

// The red alert with "errMsg", or nothing when there is none.
El ErrAlert(const Params& params);
struct FormSpec {
  Els inputs;
  // The object's id field ("uid", ...) and value; none for a new object.
  std::string idName, idValue;
  std::string subAction;
  std::string submit;
  // Hidden fields and submit inside the list of inputs rather than after it.
  bool allInList = false;
};
// The alert and the form posting the saving action, one after the other.
El FormBlock(const LoadedJson& j, const Params& params, const FormSpec& f);
// The delete control of an edit page.
El DeleteControl(const LoadedJson& j, std::string_view action, std::string_view label,
                 std::string_view warn, const std::string& idName, const std::string& idValue);

// A new object id: 32 lower-case hex digits of a random version-4 UUID.
std::string NewID();
// One entry per line, trimmed, inner blanks removed, empty lines dropped; never null.
std::vector<std::string> CleanList(std::string_view text);
std::string JoinLines(const std::vector<std::string>& list);
std::string Trim(std::string_view s);

}  // namespace plugins::modules::userdb::jsonfile::web
