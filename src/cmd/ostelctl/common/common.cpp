/*
 * Builds a YAML node tree from a structs::Config and writes it to stdout. It also stores and
 * fetches the tool's Global options in a context under kGlobalKey.
 */
#include "cmd/ostelctl/common/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace ostelctl::common {

namespace {

// The overload is chosen by the C++ type of each General value, and vectors recurse item by item.
YamlNode Value(const std::string& v) { return YamlNode::Text(v); }
YamlNode Value(int64_t v) { return YamlNode::Int(v); }
YamlNode Value(bool v) { return YamlNode::Bool(v); }
template <class T>
YamlNode Value(const std::vector<T>& v) {
  std::vector<YamlNode> items;
  for (const auto& x : v) items.push_back(Value(x));
  return YamlNode::List(std::move(items));
}

// PluginName and MailDomain are left out when empty; Name, Description and Config are always
// written, with Config converted from JSON.
YamlNode PluginNode(const structs::PluginConfig& p) {
  std::vector<std::pair<std::string, YamlNode>> e;
  e.emplace_back("Name", YamlNode::Text(p.Name));
  if (!p.PluginName.empty()) e.emplace_back("PluginName", YamlNode::Text(p.PluginName));
  e.emplace_back("Description", YamlNode::Text(p.Description));
  if (!p.MailDomain.empty()) e.emplace_back("MailDomain", YamlNode::Text(p.MailDomain));
  e.emplace_back("Config", YamlNode::FromJson(p.Config));
  return YamlNode::Map(std::move(e));
}

// An absent list and an empty list print the same: as an empty list.
YamlNode PluginListNode(const std::optional<std::vector<structs::PluginConfig>>& list) {
  std::vector<YamlNode> items;
  if (list)
    for (const auto& p : *list) items.push_back(PluginNode(p));
  return YamlNode::List(std::move(items));
}

}  // namespace

ctx::Context WithGlobal(const ctx::Context& c, Global g) {
  return ctx::WithValue(c, kGlobalKey, std::move(g));
}

const Global* GetGlobal(const ctx::Context& c) {
  const std::any* v = c.Value(kGlobalKey);
  // The pointer form of any_cast gives null when the stored value is not a Global, so the result
  // is null when the key is missing or holds another type.
  return v ? std::any_cast<Global>(v) : nullptr;
}

YamlNode ConfigNode(const structs::Config& c) {
  std::vector<std::pair<std::string, YamlNode>> general;
  // The generic lambda picks a Value overload per setting type, and the General keys keep the
  // order in which ForEachGeneralSetting visits them.
  structs::ForEachGeneralSetting(
      c.General, [&](const char* name, const auto& v) { general.emplace_back(name, Value(v)); });
  std::vector<std::pair<std::string, YamlNode>> e;
  e.emplace_back("ServerVersion", YamlNode::Text(c.ServerVersion));
  e.emplace_back("General", YamlNode::Map(std::move(general)));
  // A missing SettingsDb, like a missing SMTPQueue, is written as YAML null.
  e.emplace_back("SettingsDb", c.SettingsDb ? PluginNode(*c.SettingsDb) : YamlNode::Null());
  e.emplace_back("MailStorages", PluginListNode(c.MailStorages));
  e.emplace_back("UserDatabases", PluginListNode(c.UserDatabases));
  e.emplace_back("SMTPQueue", c.SMTPQueue ? PluginNode(*c.SMTPQueue) : YamlNode::Null());
  return YamlNode::Map(std::move(e));
}

std::string ToYaml(const structs::Config& c) { return EmitYaml(ConfigNode(c)); }

commerr::Error Object2StdOut(const structs::Config& source) {
  // One newline is appended after the emitted YAML.
  std::string text = ToYaml(source) + "\n";
  // A short write or a failed flush is reported with the text of errno.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return commerr::Trace(commerr::New(std::strerror(errno)));
  return {};
}

}  // namespace ostelctl::common
