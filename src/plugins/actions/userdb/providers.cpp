/*
 * Manages user-database provider records: each record ties a mail domain to a plugin and a source
 * id, and the plugin keeps its settings under that source. Most calls hand over to the shared
 * instances helpers with kSources. kSources tells them how to list the sources, which plugin a
 * source id was recorded with, and how to drop a record. Creating or saving a provider first lets
 * the plugin refuse the form, then stores the settings, and writes the record last.
 */
#include "plugins/actions/userdb/providers.h"

#include "libs/errobjs/errobjs.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/instances/instances.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::userdb {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrNoUserDBWithIndex = commerr::New("no userdb with this index");
const commerr::Error ErrNoSuchSourceID = commerr::New("no such source id");

// Describes user-database sources to the instances helpers. Sources are keyed by the source_id
// argument, listed from the provider records, and traced back to the plugin name each was recorded
// with.
const instances::Family kSources{
    .type = osteltypes::kUserDB,
    .key_arg = "source_id",
    .plugin = instances::PluginOf<getPlugin>,
    .list = [](const Context& c) -> Result<std::vector<instances::Listed>> {
      auto all = ostelfuncs::GetUserProviders(c);
      if (!all) return Err(all.error());
      std::vector<instances::Listed> out;
      // Each provider record becomes one listed source: its id, plugin name, plugin description
      // and the provider's own name.
      for (auto& p : *all)
        out.push_back({std::move(p.SourceID), std::move(p.PluginName), std::move(p.PluginDesc),
                       std::move(p.Name)});
      return out;
    },
    .recorded = [](const Context& c, const std::string& id) -> Result<std::string> {
      auto rec = ostelfuncs::GetUserDBProvider(c, id);
      if (!rec) return Err(rec.error());
      return rec->PluginName;
    },
    .unlist = ostelfuncs::DelUserDBProvider,
    .other_plugin = ErrNoSuchSourceID,
};

std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const Context& c) {
  return instances::PluginNamesDesc(c, kSources);
}

Result<std::string> GetPoviderDesc(const Context& c, const std::string& plugin_name) {
  return instances::Desc(c, kSources, plugin_name);
}

bool ProviderWebExists(const Context& c, const std::string& plugin_name) {
  return instances::WebExists(c, kSources, plugin_name);
}

Result<bool> ProviderNameExists(const Context& c, const std::string& name) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Err(all.error());
  // Exact, case-sensitive comparison with the name of every record.
  for (const auto& p : *all)
    if (p.Name == name) return true;
  return false;
}

Result<osteltypes::UserDBProvider> GetProviderByIdx(const Context& c, int64_t index) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Err(all.error());
  // The negative check comes first so the cast to unsigned cannot wrap: with three providers, 2 is
  // the last valid index, and 3 or -1 give ErrNoUserDBWithIndex.
  if (index < 0 || static_cast<uint64_t>(index) >= all->size())
    return commerr::Unexpected(ErrNoUserDBWithIndex);
  return (*all)[static_cast<size_t>(index)];
}

namespace {

// The plugin's settings, then the record's name and flag: a plugin refuses a form before it
// stores any of it, and the record of a refused form stays as it was.
Error StoreSettings(const Context& c, const std::string& name, bool use_in_gal,
                    const std::string& plugin_name, const std::string& source_id, FormValues form) {
  // The plugin stores or refuses the form first; a refusal returns before any record is touched.
  if (Error err = instances::Save(c, kSources, plugin_name, source_id, std::move(form)))
    return Trace(err);
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Trace(all.error());
  bool taken = false;
  for (const auto& p : *all) taken |= p.Name == name && p.UseInGal == use_in_gal;
  if (!taken) {
    // Each record with this source id gets the new name and flag, changed on a copy and written
    // back.
    for (auto p : *all) {
      if (p.SourceID != source_id) continue;
      p.Name = name;
      p.UseInGal = use_in_gal;
      if (Error err = ostelfuncs::SetUserDBProvider(c, p)) return Trace(err);
    }
  }
  return {};
}

}  // namespace

Error CreateProvider(const Context& c, const std::string& name, const std::string& domain,
                     bool use_in_gal, const std::string& plugin_name, const FormValues& form) {
  // A domain that fails IsSafeKeyPart is refused before anything is written.
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto exists = ProviderNameExists(c, name);
  if (!exists) return Trace(exists.error());
  // Provider names are unique across all domains: an existing name fails the call.
  if (*exists) return errobjs::ErrPluginsUserDBProviderNameExists;
  // A fresh random hex source id; nothing is recorded under it yet, so StoreSettings stores the
  // settings but rewrites no record.
  std::string source = helpers::randomid::NewHex();
  if (Error err = StoreSettings(c, name, use_in_gal, plugin_name, source, form)) return Trace(err);
  // What a new source keeps of its own (the JSON database's file) is made now, once: later
  // its absence is a fault, not a new source.
  auto plugin = getPlugin(c, plugin_name);
  if (!plugin) return Trace(plugin.error());
  // A plugin without a create_source action needs nothing made, so ErrDoActionNotFound is not a
  // failure.
  if (Error err = osteltypes::DoNoResult(**plugin, c, "create_source",
                                         {{"source_id", osteltypes::Text(source)}});
      err && !commerr::Is(err, osteltypes::ErrDoActionNotFound))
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
  // Written last, so any failure above leaves no provider record.
  if (Error err = ostelfuncs::SetUserDBProvider(c, rec)) return Trace(err);
  return {};
}

Result<std::string> SaveProviderSettings(const Context& c, const std::string& name,
                                         const std::string&, bool use_in_gal,
                                         const std::string& plugin_name,
                                         const std::string& source_id, FormValues form) {
  // What the source keeps of its own (the JSON database's folder) is taken or refused
  // before anything is stored.
  auto plugin = getPlugin(c, plugin_name);
  if (!plugin) return Err(plugin.error());
  osteltypes::DoArgs args;
  // The plugin sees every form value as text, plus the source id.
  for (const auto& [k, v] : form) args[k] = osteltypes::Text(v);
  args["source_id"] = osteltypes::Text(source_id);
  auto note = osteltypes::DoAs<osteltypes::Text>(**plugin, c, "prepare_settings", std::move(args));
  // A plugin without prepare_settings goes straight on to storing; any other error stops the save
  // before anything is stored.
  if (!note && !commerr::Is(note.error(), osteltypes::ErrDoActionNotFound))
    return Err(note.error());
  if (Error err = StoreSettings(c, name, use_in_gal, plugin_name, source_id, std::move(form)))
    return Err(err);
  // The plugin's note for the caller, or an empty text when it has no prepare_settings action.
  return note.value_or(std::string());
}

Result<SettingsDescriptor> LoadProviderSettings(const Context& c, const std::string& plugin_name,
                                                const std::string& source_id) {
  return instances::Settings(c, kSources, plugin_name, source_id);
}

Result<SettingsDescriptor> GetEmptyProviderSettings(const Context& c,
                                                    const std::string& plugin_name) {
  return instances::EmptySettings(c, kSources, plugin_name);
}

Error CheckSettings(const Context& c, const std::string& plugin_name, FormValues& form) {
  return instances::Check(c, kSources, plugin_name, form);
}

Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c,
                                                      const std::string& plugin_name,
                                                      const std::string& source_id) {
  return instances::CheckBlock(c, kSources, plugin_name, source_id);
}

Error DeleteSettings(const Context& c, const std::string& plugin_name,
                     const std::string& source_id) {
  return instances::DeleteSettings(c, kSources, plugin_name, source_id);
}

Error RemoveProvider(const Context& c, const std::string& plugin_name,
                     const std::string& source_id) {
  return instances::Remove(c, kSources, plugin_name, source_id);
}

}  // namespace plugins::actions::userdb
