/*
 * Converts the configuration record to ordered JSON and back. ToJson writes members in the order
 * of its assignments, with the general settings through ForEachGeneralSetting and the plugin parts
 * through PluginJson and PluginListJson. FromJson walks the same members, choosing a Read overload
 * by each member's C++ type. A missing or null member leaves the default in place, and members the
 * record does not name are never looked up. The first member of the wrong type ends reading with
 * an error that wraps ErrInvalidRecord.
 */
#include "libs/structs/config.h"

#include <fmt/format.h>

#include <type_traits>

namespace structs {

const commerr::Error ErrInvalidRecord = commerr::New("invalid configuration record");

namespace {

using json = nlohmann::ordered_json;

// Name, Description and Config are written even when empty, so Config may come out as null;
// PluginName and MailDomain appear only when non-empty, which FromJson reads back as empty text.
json PluginJson(const PluginConfig& p) {
  json j = json::object();
  j["Name"] = p.Name;
  if (!p.PluginName.empty()) j["PluginName"] = p.PluginName;
  j["Description"] = p.Description;
  if (!p.MailDomain.empty()) j["MailDomain"] = p.MailDomain;
  j["Config"] = p.Config;
  return j;
}

// An absent list becomes null while a present but empty one becomes [], so the two stay apart
// after a round trip through FromJson.
json PluginListJson(const std::optional<std::vector<PluginConfig>>& list) {
  if (!list) return nullptr;
  json a = json::array();
  for (const auto& p : *list) a.push_back(PluginJson(p));
  return a;
}

// Wrapping ErrInvalidRecord lets callers test every type failure with commerr::Is, whatever member
// it names.
commerr::Error TypeError(std::string_view member, std::string_view want) {
  return commerr::Trace(commerr::Wrap(
      ErrInvalidRecord, fmt::format("json: cannot read member {} as {}", member, want)));
}

// Reads one member; a missing or null member leaves the value as it is.
commerr::Error Read(const json& j, std::string_view name, std::string& v) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(name, "a text");
  v = j.get<std::string>();
  return {};
}
commerr::Error Read(const json& j, std::string_view name, int64_t& v) {
  if (j.is_null()) return {};
  // Integers above INT64_MAX parse as unsigned and get<int64_t> would wrap them, so they are
  // refused; 18446744073709551615 fails here, and a float such as 1.5 fails below as "an integer".
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX))
      return TypeError(name, "a 64-bit integer");
    v = j.get<int64_t>();
    return {};
  }
  return TypeError(name, "an integer");
}
commerr::Error Read(const json& j, std::string_view name, bool& v) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(name, "a boolean");
  v = j.get<bool>();
  return {};
}
// The list is cleared first so the default contents and the read items never mix. A failing item
// reports the list's member name, and a null item is kept as a default-constructed T because Read
// leaves x untouched.
template <class T>
commerr::Error Read(const json& j, std::string_view name, std::vector<T>& v) {
  if (j.is_null()) return {};
  if (!j.is_array()) return TypeError(name, "a list");
  v.clear();
  for (const auto& item : j) {
    T x{};
    if (auto e = Read(item, name, x)) return e;
    v.push_back(std::move(x));
  }
  return {};
}

// A missing member yields the shared static null, so callers handle missing and null members the
// same way.
const json& Member(const json& j, const char* name) {
  static const json kNull;
  auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}

// A null part gives an empty optional, meaning absent. Config is taken as any JSON value, and
// becomes null when missing.
commerr::Result<std::optional<PluginConfig>> ReadPlugin(const json& j, std::string_view name) {
  if (j.is_null()) return std::optional<PluginConfig>();
  if (!j.is_object()) return commerr::Unexpected(TypeError(name, "a record"));
  PluginConfig p;
  // Each key serves both as the JSON member to look up and as the name in a type error.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"Name", &p.Name},
                            {"PluginName", &p.PluginName},
                            {"Description", &p.Description},
                            {"MailDomain", &p.MailDomain}}) {
    if (auto e = Read(Member(j, key), key, *field)) return commerr::Unexpected(e);
  }
  p.Config = Member(j, "Config");
  return std::optional<PluginConfig>(std::move(p));
}

commerr::Result<std::optional<std::vector<PluginConfig>>> ReadPluginList(const json& j,
                                                                         std::string_view name) {
  if (j.is_null()) return std::optional<std::vector<PluginConfig>>();
  if (!j.is_array()) return commerr::Unexpected(TypeError(name, "a list"));
  std::vector<PluginConfig> out;
  for (const auto& item : j) {
    auto p = ReadPlugin(item, name);
    if (!p) return commerr::Unexpected(p.error());
    // A null item becomes a default PluginConfig instead of being dropped, so the list keeps its
    // length.
    out.push_back(p->value_or(PluginConfig{}));
  }
  return std::optional<std::vector<PluginConfig>>(std::move(out));
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out as ServerVersion, General, SettingsDb,
// MailStorages, UserDatabases, SMTPQueue, with the settings in ForEachGeneralSetting order.
nlohmann::ordered_json ToJson(const Config& c) {
  json general = json::object();
  ForEachGeneralSetting(c.General, [&](const char* name, const auto& v) { general[name] = v; });
  json j = json::object();
  j["ServerVersion"] = c.ServerVersion;
  j["General"] = std::move(general);
  j["SettingsDb"] = c.SettingsDb ? PluginJson(*c.SettingsDb) : json(nullptr);
  j["MailStorages"] = PluginListJson(c.MailStorages);
  j["UserDatabases"] = PluginListJson(c.UserDatabases);
  j["SMTPQueue"] = c.SMTPQueue ? PluginJson(*c.SMTPQueue) : json(nullptr);
  return j;
}

commerr::Result<Config> FromJson(const nlohmann::ordered_json& j) {
  // A top-level value that is not an object, such as [], is reported under the name Config.
  if (!j.is_object()) return commerr::Unexpected(TypeError("Config", "a record"));
  Config c;
  if (auto e = Read(Member(j, "ServerVersion"), "ServerVersion", c.ServerVersion))
    return commerr::Unexpected(e);
  const json& general = Member(j, "General");
  if (!general.is_null()) {
    if (!general.is_object()) return commerr::Unexpected(TypeError("General", "a record"));
    commerr::Error err;
    // The callback cannot stop ForEachGeneralSetting, so err keeps the first failure and every
    // later member is skipped.
    ForEachGeneralSetting(c.General, [&](const char* name, auto& v) {
      if (!err) err = Read(Member(general, name), name, v);
    });
    if (err) return commerr::Unexpected(err);
  }
  // The plugin parts are read in record order, and the first failure is returned with the partly
  // filled Config dropped.
  auto sdb = ReadPlugin(Member(j, "SettingsDb"), "SettingsDb");
  if (!sdb) return commerr::Unexpected(sdb.error());
  c.SettingsDb = std::move(*sdb);
  auto ms = ReadPluginList(Member(j, "MailStorages"), "MailStorages");
  if (!ms) return commerr::Unexpected(ms.error());
  c.MailStorages = std::move(*ms);
  auto ud = ReadPluginList(Member(j, "UserDatabases"), "UserDatabases");
  if (!ud) return commerr::Unexpected(ud.error());
  c.UserDatabases = std::move(*ud);
  auto q = ReadPlugin(Member(j, "SMTPQueue"), "SMTPQueue");
  if (!q) return commerr::Unexpected(q.error());
  c.SMTPQueue = std::move(*q);
  return c;
}

}  // namespace structs
