/*
 * Implements the JSON-file user database plugin, whose settings are two values per source ("Dir"
 * and "MasterUsersGroup") kept in the settings database under keys built from sdbPluginRoot, plus
 * a list of served source ids. Lookup methods load the source's database through udb::LoadJsonDB
 * on each call and answer from it. Web loads it for update and hands it to a page from
 * web::Actions(). Do runs a named action from actions::DoActions() after fixing the settings root
 * in its arguments. The object's only state is sdbPluginRoot, set once at construction. Failures
 * from helpers come back wrapped by Trace or Err, apart from ErrNoSuchSourceID.
 */
#include "plugins/modules/userdb/jsonfile/json_user_db.h"

#include "libs/osteltypes/errors.h"
#include "plugins/modules/userdb/jsonfile/actions/actions.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"
#include "plugins/modules/userdb/jsonfile/web/pages.h"

namespace plugins::modules::userdb::jsonfile {

using commerr::Err;
using commerr::Trace;
using structs::Items;

const commerr::Error ErrNoSuchSourceID = commerr::New("no such sourceID");

namespace {

// Reported unchanged by GetDesc and GetVersion; the test compares both strings exactly.
constexpr const char* kDesc = "JSON File User DB";
constexpr const char* kVersion = "1.0.1";

// Each row is (kind, key, label, value), so index 1 is the key and index 3 the current value. The
// order is fixed: Dir first, MasterUsersGroup second. GetEmptySettings passes two empty strings
// and GetSettings passes the stored ones.
SettingsDescriptor FormRows(const std::string& dir, const std::string& master_group) {
  return {
      {osteltypes::kSettingText, "Dir", "Directory path of user/group databases", dir},
      {osteltypes::kSettingText, "MasterUsersGroup", "Group name of master users", master_group}};
}

// alts defaults to empty, so only GetGALObjectInfo's user branch fills AltEmails. Entries from
// GetGALAllObjectsInfos carry none, even for a user who has alternates.
GALObjectInfo Entry(const std::string& name, const std::string& email,
                    std::vector<std::string> alts = {}) {
  GALObjectInfo i;
  i.DisplayName = name;
  i.Email = email;
  i.AltEmails = std::move(alts);
  return i;
}

// A key missing from the form yields "", not an error. A save whose form holds only Dir therefore
// stores an empty MasterUsersGroup.
std::string FormValue(const FormValues& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

}  // namespace

// The root prefixes every settings key this object uses, as in "<root>|SourceIDs" and
// "<root>|<id>|Dir".
JsonUserDB::JsonUserDB() : sdbPluginRoot(tools::PluginRoot()) {}

// The served check comes first, so an unknown id returns ErrNoSuchSourceID before anything is
// changed. Otherwise the id is dropped from the source list first, and then both of its keys are
// deleted.
Error JsonUserDB::DelSettings(const Context& c, const std::string& source_id) {
  auto sdb = tools::SettingsDb(c);
  if (!sdb) return Trace(sdb.error());
  auto served = tools::IsServed(c, **sdb, sdbPluginRoot, source_id);
  if (!served) return Trace(served.error());
  if (!*served) return ErrNoSuchSourceID;
  if (auto err = (*sdb)->StrListExclude(c, tools::SourceIDsKey(sdbPluginRoot), source_id))
    return Trace(err);
  // The same two names SetSettings writes, so no key of the source is left behind.
  for (const char* name : {"Dir", "MasterUsersGroup"})
    if (auto err = (*sdb)->Del(c, tools::SourceKey(sdbPluginRoot, source_id, name)))
      return Trace(err);
  return {};
}

// The lookup uses the action name only. An unknown name returns ErrDoActionNotFound before args is
// touched.
Result<std::any> JsonUserDB::Do(const Context& c, std::string_view action, DoArgs args) {
  const auto& table = actions::DoActions();
  // contains() rather than comparing iterators: std::any makes that comparison ambiguous.
  if (!table.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  // Written after the lookup and over any caller value, so an action always works under this
  // plugin's own root; a caller's "sdb_plugin_root" is ignored.
  args["sdb_plugin_root"] = std::string(sdbPluginRoot);
  // find cannot return end here, because contains() has just matched the same key.
  auto r = table.find(action)->second(c, args);
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> JsonUserDB::GetDesc(const Context&) { return std::string(kDesc); }
Result<SettingsDescriptor> JsonUserDB::GetEmptySettings(const Context&) { return FormRows("", ""); }
Result<std::string> JsonUserDB::GetName(const Context&) { return std::string(tools::kPluginName); }
// kUserDB is handed out as a plain int; the test expects 1.
Result<int> JsonUserDB::GetPType(const Context&) { return int{osteltypes::kUserDB}; }
Result<std::string> JsonUserDB::GetVersion(const Context&) { return std::string(kVersion); }
bool JsonUserDB::Init(const Context&) { return true; }
bool JsonUserDB::IsShared(const Context&) { return false; }
bool JsonUserDB::WebExists(const Context&) { return true; }

// Errors from tools::GetSettings pass through, such as "no settings for this source id" after
// DelSettings. The stored strings fill the value column of the same two rows as the empty form.
Result<SettingsDescriptor> JsonUserDB::GetSettings(const Context& c, const std::string& source_id) {
  auto p = tools::GetSettings(c, sdbPluginRoot, source_id);
  if (!p) return Err(p.error());
  return FormRows(p->Dir, p->MasterUsersGroup);
}

// A served source may change folder only through udb::TakeFolder, and a refusal returns before
// either value is written, so the old settings stay whole. An unserved id is appended to the
// source list instead, with no folder check. Both values are then written, missing ones as "".
Error JsonUserDB::SetSettings(const Context& c, const std::string& source_id,
                              const FormValues& options) {
  auto sdb = tools::SettingsDb(c);
  if (!sdb) return Trace(sdb.error());
  auto served = tools::IsServed(c, **sdb, sdbPluginRoot, source_id);
  if (!served) return Trace(served.error());
  if (*served) {
    // Another folder is taken, or refused, before anything is stored.
    auto taken = udb::TakeFolder(c, sdbPluginRoot, source_id, FormValue(options, "Dir"));
    if (!taken) return Trace(taken.error());
  } else if (auto err =
                 (*sdb)->StrListAppend(c, tools::SourceIDsKey(sdbPluginRoot), source_id)) {
    return Trace(err);
  }
  // Writing happens only after the folder was taken or the id was listed. A failure on the second
  // key leaves the first one already written.
  for (const char* name : {"Dir", "MasterUsersGroup"})
    if (auto err = (*sdb)->SetString(c, tools::SourceKey(sdbPluginRoot, source_id, name),
                                     FormValue(options, name)))
      return Trace(err);
  return {};
}

// The load comes before the page lookup. A missing file or an unserved id therefore fails first,
// and an unknown page name gets ErrDoActionNotFound only once the source has loaded.
Result<std::any> JsonUserDB::Web(const Context& c, const std::string& source_id,
                                 const std::string& action, const FormValues& params) {
  auto j = udb::LoadJsonDBForUpdate(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  // The loaded database is told the plugin's name before the page sees it.
  j->PluginName = tools::kPluginName;
  const auto& pages = web::Actions();
  auto it = pages.find(action);
  if (it == pages.end()) return Err(osteltypes::ErrDoActionNotFound);
  // A mutable copy, because the page receives the parameters by non-const reference.
  FormValues p = params;
  auto page = it->second(c, *j, p);
  if (!page) return Err(page.error());
  return std::any(std::move(*page));
}

Result<bool> JsonUserDB::Auth(const Context& c, const std::string& source_id,
                              const std::string& username, const std::string& password,
                              bool master) {
  // The load is the only step that can fail; an unserved id gives udb::ErrNoSuchID, wrapped. The
  // master flag is handed on to CheckAuth.
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  return j->CheckAuth(username, password, master);
}

Result<std::vector<std::string>> JsonUserDB::ExpandAlias(const Context& c,
                                                         const std::string& source_id,
                                                         const std::string& alias) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  return j->ExpandAlias(alias);
}

Result<std::vector<GALObjectInfo>> JsonUserDB::GetGALAllObjectsInfos(const Context& c,
                                                                     const std::string& source_id) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  std::vector<GALObjectInfo> out;
  // Groups and redirects show their Name, and users show their DisplayName.
  for (const auto& g : Items(j->DB().Groups)) out.push_back(Entry(g.Name, g.Email));
  for (const auto& u : Items(j->DB().Users)) out.push_back(Entry(u.DisplayName, u.Email));
  for (const auto& r : Items(j->DB().Redirects)) out.push_back(Entry(r.Name, r.Email));
  return out;
}

Result<std::optional<GALObjectInfo>> JsonUserDB::GetGALObjectInfo(const Context& c,
                                                                  const std::string& source_id,
                                                                  const std::string& email) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  if (const auto* u = j->UserByEmail(email))
    return Entry(u->DisplayName, u->Email, Items(u->AlternateEmails));
  // Falling back to a group and then a redirect lets list-style addresses resolve too. Only the
  // user branch carries alternates.
  if (const auto* g = j->GroupByEmail(email)) return Entry(g->Name, g->Email);
  if (const auto* r = j->RedirectByEmail(email)) return Entry(r->Name, r->Email);
  // The same error as for users, even though groups and redirects were searched as well.
  return Err(actions::ErrNoSuchUserEmail);
}

Result<std::string> JsonUserDB::NormalEmail(const Context& c, const std::string& source_id,
                                            const std::string& email) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  return j->NormalizeEmail(email);
}

Result<std::string> JsonUserDB::UserByEmail(const Context& c, const std::string& source_id,
                                            const std::string& email) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  const auto* u = j->UserByEmail(email);
  if (!u) return Err(actions::ErrNoSuchUserEmail);
  return u->Email;
}

Result<int64_t> JsonUserDB::UserQuotaMB(const Context& c, const std::string& source_id,
                                        const std::string& email) {
  auto j = udb::LoadJsonDB(c, sdbPluginRoot, source_id);
  if (!j) return Err(j.error());
  return j->UserQuotaMB(email);
}

// Each call builds a fresh object. Objects share nothing but what udb and the settings database
// hold.
std::shared_ptr<osteltypes::UserDBPlugin> New() { return std::make_shared<JsonUserDB>(); }

}  // namespace plugins::modules::userdb::jsonfile
