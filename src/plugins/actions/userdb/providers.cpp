#include "plugins/actions/userdb/providers.h"

#include <uuid/uuid.h>

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/settings_forms/settings_forms.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::userdb {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrNoUserDBWithIndex = commerr::New("no userdb with this index");
const commerr::Error ErrNoSuchSourceID = commerr::New("no such source id");

std::string NewSourceID() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const Context& c) {
  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  if (!pool) return {};
  return pool->GetPluginNamesDesc(c, osteltypes::kUserDB);
}

Result<std::string> GetPoviderDesc(const Context& c, const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto d = (*p)->GetDesc(c);
  if (!d) return Err(d.error());
  return d;
}

bool ProviderWebExists(const Context& c, const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) {
    journal::Debug(c, Trace(p.error()));
    return false;
  }
  return (*p)->WebExists(c);
}

Result<bool> ProviderNameExists(const Context& c, const std::string& name) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Err(all.error());
  for (const auto& p : *all)
    if (p.Name == name) return true;
  return false;
}

Result<osteltypes::UserDBProvider> GetProviderByIdx(const Context& c, int64_t index) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Err(all.error());
  if (index < 0 || static_cast<uint64_t>(index) >= all->size())
    return commerr::Unexpected(ErrNoUserDBWithIndex);
  return (*all)[static_cast<size_t>(index)];
}

namespace {

// Stored passwords exist only for a source the registry lists with this plugin: a new
// source has none yet, and a plugin refuses to describe an id it does not keep.
bool Listed(const std::vector<osteltypes::UserDBProvider>& all, const std::string& plugin_name,
            const std::string& source_id) {
  return std::any_of(all.begin(), all.end(), [&](const osteltypes::UserDBProvider& p) {
    return p.SourceID == source_id && p.PluginName == plugin_name;
  });
}

}  // namespace

Error CreateProvider(const Context& c, const std::string& name, const std::string& domain,
                     bool use_in_gal, const std::string& plugin_name, const FormValues& form) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto exists = ProviderNameExists(c, name);
  if (!exists) return Trace(exists.error());
  if (*exists) return errobjs::ErrPluginsUserDBProviderNameExists;
  std::string source = NewSourceID();
  if (Error err = SaveProviderSettings(c, name, domain, use_in_gal, plugin_name, source, form))
    return Trace(err);
  auto desc = GetPoviderDesc(c, plugin_name);
  if (!desc) return Trace(desc.error());
  osteltypes::UserDBProvider rec;
  rec.Name = name;
  rec.MailDomain = domain;
  rec.PluginName = plugin_name;
  rec.PluginDesc = *desc;
  rec.SourceID = source;
  rec.UseInGal = use_in_gal;
  if (Error err = ostelfuncs::SetUserDBProvider(c, rec)) return Trace(err);
  return {};
}

Error SaveProviderSettings(const Context& c, const std::string& name, const std::string&,
                           bool use_in_gal, const std::string& plugin_name,
                           const std::string& source_id, FormValues form) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Trace(all.error());
  bool taken = false;
  for (const auto& p : *all) taken |= p.Name == name && p.UseInGal == use_in_gal;
  if (!taken) {
    for (auto p : *all) {
      if (p.SourceID != source_id) continue;
      p.Name = name;
      p.UseInGal = use_in_gal;
      if (Error err = ostelfuncs::SetUserDBProvider(c, p)) return Trace(err);
    }
  }
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  if (Listed(*all, plugin_name, source_id)) {
    if (Error err = settings_forms::KeepStoredPasswords(c, **p, source_id, form,
                                                        settings_forms::Purpose::kSave))
      return err;
  }
  return (*p)->SetSettings(c, source_id, form);
}

Result<SettingsDescriptor> LoadProviderSettings(const Context& c, const std::string& plugin_name,
                                                const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->GetSettings(c, source_id);
}

Result<SettingsDescriptor> GetEmptyProviderSettings(const Context& c,
                                                    const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->GetEmptySettings(c);
}

Error CheckSettings(const Context& c, const std::string& plugin_name, FormValues& form) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  auto posted = form.find("source_id");
  if (posted != form.end() && !posted->second.empty()) {
    auto all = ostelfuncs::GetUserProviders(c);
    if (!all) return Trace(all.error());
    if (Listed(*all, plugin_name, posted->second)) {
      if (Error err = settings_forms::KeepStoredPasswords(c, **p, posted->second, form,
                                                          settings_forms::Purpose::kCheck))
        return Trace(err);
    }
  }
  std::string temp = "temp_" + NewSourceID();
  form["source_id"] = temp;
  if (Error err = (*p)->SetSettings(c, temp, form)) {
    // A form refused half-way may have left some of its settings.
    if (Error del = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(del));
    return Trace(err);
  }
  osteltypes::DoArgs args;
  for (const auto& [k, v] : form) args[k] = osteltypes::Text(v);
  Error checked = osteltypes::DoNoResult(**p, c, "check", std::move(args));
  // A check leaves nothing behind: the temporary settings may hold a password.
  if (Error err = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(err));
  if (checked) return Trace(checked);
  return {};
}

Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c,
                                                      const std::string& plugin_name,
                                                      const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<osteltypes::ElementList>(**p, c, "get_check_block",
                                                     {{"source_id", osteltypes::Text(source_id)}});
  if (!r) return Err(r.error());
  return r;
}

Error DeleteSettings(const Context& c, const std::string& plugin_name,
                     const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  if (Error err = (*p)->DelSettings(c, source_id)) return Trace(err);
  return {};
}

Error RemoveProvider(const Context& c, const std::string& plugin_name,
                     const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  auto rec = ostelfuncs::GetUserDBProvider(c, source_id);
  if (!rec) return Trace(rec.error());
  if (rec->PluginName != plugin_name) return ErrNoSuchSourceID;
  if (Error err = (*p)->DelSettings(c, source_id)) return Trace(err);
  if (Error err = ostelfuncs::DelUserDBProvider(c, source_id)) return Trace(err);
  return {};
}

}  // namespace plugins::actions::userdb
