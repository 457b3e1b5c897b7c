/*
 * Builds the settings keys of the JSON user database's sources under the plugin's root and reads
 * one source's settings from the settings database the context carries. GetSettings runs the steps
 * in order: find the settings database, check the id and its place in the SourceIDs list, then
 * read Dir and MasterUsersGroup. It stops at the first error.
 */
#include "plugins/modules/userdb/jsonfile/tools/tools.h"

#include <fmt/format.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/ctx_values.h"

namespace plugins::modules::userdb::jsonfile::tools {

using commerr::Err;

const commerr::Error ErrNoSettingsForSource = commerr::New("no settings for this source id");
const commerr::Error ErrInvalidSourceID = commerr::New("invalid source id");
const commerr::Error ErrNoSettingsDb = commerr::New("no settings database");

// The user-database kind is written as its integer value, between pipes, before the plugin name.
std::string PluginRoot() {
  return fmt::format("plugins|{}|{}", int{osteltypes::kUserDB}, kPluginName);
}

std::string SourceIDsKey(const std::string& root) { return root + "|SourceIDs"; }

// The parts are joined with '|': root R, id s1 and name Dir give "R|s1|Dir".
std::string SourceKey(const std::string& root, const std::string& source_id, const char* name) {
  return root + "|" + source_id + "|" + name;
}

commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  // A context with no values holder and one whose holder has no Settings both give
  // ErrNoSettingsDb.
  if (!cv || !cv->Settings) return Err(ErrNoSettingsDb);
  return cv->Settings;
}

commerr::Result<bool> IsServed(const ctx::Context& c, osteltypes::SettingsDbPlugin& db,
                               const std::string& root, const std::string& source_id) {
  // The id is checked before any key is built from it, so an unsafe id never reaches the database.
  if (!ostelfuncs::IsSafeKeyPart(source_id)) return Err(ErrInvalidSourceID);
  return db.StrListContains(c, SourceIDsKey(root), source_id);
}

commerr::Result<structs::JsonFileParams> ReadParams(const ctx::Context& c,
                                                    osteltypes::SettingsDbPlugin& db,
                                                    const std::string& root,
                                                    const std::string& source_id) {
  structs::JsonFileParams p;
  // Both values are read before p is filled. The first read error is returned as it is, so a
  // half-filled result is never returned.
  auto dir = db.GetString(c, SourceKey(root, source_id, "Dir"));
  if (!dir) return Err(dir.error());
  auto group = db.GetString(c, SourceKey(root, source_id, "MasterUsersGroup"));
  if (!group) return Err(group.error());
  p.Dir = std::move(*dir);
  p.MasterUsersGroup = std::move(*group);
  return p;
}

commerr::Result<structs::JsonFileParams> GetSettings(const ctx::Context& c, const std::string& root,
                                                     const std::string& source_id) {
  auto db = SettingsDb(c);
  if (!db) return Err(db.error());
  auto served = IsServed(c, **db, root, source_id);
  if (!served) return Err(served.error());
  if (!*served) return Err(ErrNoSettingsForSource);
  auto p = ReadParams(c, **db, root, source_id);
  if (!p) return Err(p.error());
  return p;
}

}  // namespace plugins::modules::userdb::jsonfile::tools
