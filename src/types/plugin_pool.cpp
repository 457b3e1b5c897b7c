/*
 * Keeps plugins in five name-keyed maps, one per type number. Map turns a type number into its
 * map, and lookups, listing, Set, Unset and Init go through it. Set checks that a plugin
 * implements its type's interface before storing it and aborts the process if it does not. An
 * unknown type number gives an error from Get and GetAll, an empty list from GetPluginNamesDesc,
 * and is ignored by Set and Unset.
 */
#include "types/plugin_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"

namespace types {

using namespace osteltypes;

// Returns nullptr for a type number outside the five known ones.
const std::map<std::string, PluginPtr>* PluginPool::Map(int ptype) const {
  switch (ptype) {
    case kUserDB: return &UserDB;
    case kMailstorage: return &Mailstorage;
    case kSmtpQueue: return &SmtpQueue;
    case kSettingsDB: return &SettingsDB;
    case kMisc: return &Misc;
    default: return nullptr;
  }
}

std::map<std::string, PluginPtr>* PluginPool::Map(int ptype) {
  // The const_cast is sound because *this is non-const here. It lets the switch exist only once.
  return const_cast<std::map<std::string, PluginPtr>*>(std::as_const(*this).Map(ptype));
}

commerr::Result<PluginPtr> PluginPool::Get(const Context&, const std::string& name,
                                           int ptype) const {
  const auto* m = Map(ptype);
  // An unknown type and an unknown name give the same error.
  if (!m) return commerr::Err(ErrPluginsNoSuchPlugin);
  auto it = m->find(name);
  if (it == m->end()) return commerr::Err(ErrPluginsNoSuchPlugin);
  return it->second;
}

commerr::Result<std::vector<PluginPtr>> PluginPool::GetAll(const Context&, int ptype) const {
  const auto* m = Map(ptype);
  if (!m) return commerr::Err(ErrPluginsNoSuchPlugin);
  std::vector<PluginPtr> out;
  out.reserve(m->size());
  // Plugins come out in name order because the map is a std::map.
  for (const auto& [name, p] : *m) out.push_back(p);
  return out;
}

std::vector<std::pair<std::string, std::string>> PluginPool::GetPluginNamesDesc(const Context& c,
                                                                                int ptype) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Type numbers outside kUserDB..kSettingsDB return an empty list before Map's result is
  // dereferenced below without a null check.
  if (ptype < kUserDB || ptype > kSettingsDB) return out;
  for (const auto& [key, p] : *Map(ptype)) {
    auto name = p->GetName(c);
    // A plugin whose name or description cannot be read is logged at debug level and left out of
    // the list. The rest are still listed.
    if (!name) {
      journal::Debug(c, commerr::Trace(name.error()));
      continue;
    }
    auto desc = p->GetDesc(c);
    if (!desc) {
      journal::Debug(c, commerr::Trace(desc.error()));
      continue;
    }
    out.emplace_back(*name, *desc);
  }
  // The pairs are sorted by name first, then by description.
  std::sort(out.begin(), out.end());
  return out;
}

void PluginPool::Init(const Context& c) {
  // Plugins are initialised type by type in this order, and by name within each type.
  for (int t : {kUserDB, kMailstorage, kSmtpQueue, kSettingsDB, kMisc})
    for (const auto& [name, p] : *Map(t)) p->Init(c);
}

int PluginPool::MailstoragePluginCount(const Context&) const {
  return static_cast<int>(Mailstorage.size());
}
int PluginPool::MiscPluginCount(const Context&) const { return static_cast<int>(Misc.size()); }
int PluginPool::SettingsDbPluginCount(const Context&) const {
  return static_cast<int>(SettingsDB.size());
}
int PluginPool::SmtpQueuePluginCount(const Context&) const {
  return static_cast<int>(SmtpQueue.size());
}
int PluginPool::UserDBPluginCount(const Context&) const { return static_cast<int>(UserDB.size()); }

commerr::Error PluginPool::Set(const Context&, const std::string& name, int ptype, PluginPtr p) {
  auto* m = Map(ptype);
  // An unknown type stores nothing and still reports no error.
  if (!m) return {};
  bool ok = true;
  switch (ptype) {
    case kUserDB: ok = As<UserDBPlugin>(p) != nullptr; break;
    case kMailstorage: ok = As<MailstoragePlugin>(p) != nullptr; break;
    case kSmtpQueue: ok = As<SmtpQueuePlugin>(p) != nullptr; break;
    case kSettingsDB: ok = As<SettingsDbPlugin>(p) != nullptr; break;
    case kMisc: ok = As<MiscPlugin>(p) != nullptr; break;
  }
  if (!ok) {
    // A plugin that does not implement its type's interface is a build fault.
    std::fprintf(stderr, "plugin %s does not implement the interface of type %d\n", name.c_str(),
                 ptype);
    std::abort();
  }
  (*m)[name] = std::move(p);
  return {};
}

void PluginPool::Unset(const std::string& name, int ptype) {
  // An unknown type or name does nothing.
  if (auto* m = Map(ptype)) m->erase(name);
}

}  // namespace types
