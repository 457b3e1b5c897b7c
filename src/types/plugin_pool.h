// The plugin pool of one pass: plugins filed by type number and name. Filled by
// LoadPlugins before the pass's services start, read without locks afterwards.
#pragma once

#include <map>
#include <string>

#include "libs/osteltypes/plugin.h"

namespace types {

// PluginEngine kept as one map per type number. Type numbers are turned into maps by the private
// Map overloads.
class PluginPool final : public osteltypes::PluginEngine {
 public:
  using Context = ctx::Context;
  using PluginPtr = osteltypes::PluginPtr;

  commerr::Result<PluginPtr> Get(const Context& c, const std::string& name,
                                 int ptype) const override;
  commerr::Result<std::vector<PluginPtr>> GetAll(const Context& c, int ptype) const override;
  std::vector<std::pair<std::string, std::string>> GetPluginNamesDesc(const Context& c,
                                                                      int ptype) const override;
  void Init(const Context& c) override;
  int MailstoragePluginCount(const Context& c) const override;
  int MiscPluginCount(const Context& c) const override;
  commerr::Error Set(const Context& c, const std::string& name, int ptype, PluginPtr p) override;
  int SettingsDbPluginCount(const Context& c) const override;
  int SmtpQueuePluginCount(const Context& c) const override;
  void Unset(const std::string& name, int ptype) override;
  int UserDBPluginCount(const Context& c) const override;

 private:
  // Gives the map for a type number, or nullptr for an unknown one. The non-const overload
  // forwards to the const one.
  const std::map<std::string, PluginPtr>* Map(int ptype) const;
  std::map<std::string, PluginPtr>* Map(int ptype);

  // Each map is keyed by plugin name, so listing follows name order and storing a name again
  // replaces the old plugin.
  std::map<std::string, PluginPtr> UserDB;
  std::map<std::string, PluginPtr> Mailstorage;
  std::map<std::string, PluginPtr> SmtpQueue;
  std::map<std::string, PluginPtr> SettingsDB;
  std::map<std::string, PluginPtr> Misc;
};

}  // namespace types
