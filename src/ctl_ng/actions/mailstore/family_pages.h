// What the storage pages and the source pages do alike, over a table of what tells them
// apart: the record check behind every change and hand-over, the type choice, the edit
// form's plugin part, the list, the refused form, the delete and the hand-over to a
// plugin's own pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/actions/instances/instances.h"

namespace ctl_ng::actions::mailstore::family {

using plaztk::elements::Params;
using Page = plaztk::tk::Result (*)(const ctx::Context&, structs::Session&, Params&);

// "served by another plugin": a posted plugin that the registry record does not name;
// wrapped as "<what> <key> is served by another plugin".
extern const commerr::Error ErrOtherPlugin;

// What tells one family's pages from the other's.
struct Family {
  // The registry and the plugins behind the pages.
  const plugins::actions::instances::Family& plugins;
  // What a record is called in error texts ("mail storage", "source").
  std::string_view what;
  // The choice of plugin for a new entry: the page's title, the label of the plugin and the
  // field it is posted in ("storage_type", "provider_type").
  std::string_view chooseTitle;
  std::string_view typeLabel;
  std::string_view typeField;
  // The key a delete posts ("mail_domain", "id").
  std::string_view keyField;
  // The list page: its texts, the edit action of each entry and the control-panel action
  // with the key field it posts ("MailDomain", "SourceID").
  std::string_view title;
  std::string_view emptyText;
  std::string_view addAction;
  std::string_view addLabel;
  std::string_view editAction;
  std::string_view ctlAction;
  std::string_view ctlKeyField;
  // The family's edit page, which a refused form goes back to.
  Page edit;
};

// The registry record of key names exactly this plugin. ostelfuncs::ErrUnsafeKeyPart for a
// key that cannot be one, the registry's error for a key not listed, ErrOtherPlugin for a
// record of another plugin.
commerr::Error CheckRecord(const ctx::Context& c, const Family& f, const std::string& key,
                           const std::string& plugin);

// The plugin part of an entry's edit form.
template <class Entry>
struct EntryForm {
  Entry entry;
  std::string plugin;
  std::string desc;
  osteltypes::SettingsDescriptor rows;
  bool adding = false;
  bool checked = false;
};

// The entry of the posted "idx": a new entry (0) has the posted plugin choice, its
// description and its empty rows; a stored one (n) is the n-th in the registry, with its
// plugin's rows for its key.
template <class Entry>
commerr::Result<EntryForm<Entry>> LoadEntryForm(
    const ctx::Context& c, const Family& f, const Params& p,
    commerr::Result<Entry> (*byIdx)(const ctx::Context&, int64_t), std::string Entry::*key) {
  namespace instances = plugins::actions::instances;
  auto idx = ParseIdx(p);
  if (!idx) return commerr::Err(idx.error());
  EntryForm<Entry> form;
  form.adding = *idx == 0;
  commerr::Result<osteltypes::SettingsDescriptor> rows;
  if (form.adding) {
    form.plugin = pattern::Value(p, f.typeField);
    auto desc = instances::Desc(c, f.plugins, form.plugin);
    if (!desc) return commerr::Err(desc.error());
    form.desc = std::move(*desc);
    rows = instances::EmptySettings(c, f.plugins, form.plugin);
  } else {
    auto entry = byIdx(c, *idx - 1);
    if (!entry) return commerr::Err(entry.error());
    form.entry = std::move(*entry);
    form.plugin = form.entry.PluginName;
    form.desc = form.entry.PluginDesc;
    rows = instances::Settings(c, f.plugins, form.plugin, form.entry.*key);
  }
  if (!rows) return commerr::Err(rows.error());
  form.rows = std::move(*rows);
  return form;
}

// The choice of plugin for a new entry.
plaztk::tk::Result SelectType(const ctx::Context& c, const Family& f);
// The list of the registry's entries, each with its edit button and, when its plugin has
// pages of its own, its control-panel button.
plaztk::tk::Result ListPage(const ctx::Context& c, const Family& f);
// The edit form again with nothing typed kept but the position and the plugin choice, and msg.
plaztk::tk::Result Refused(const ctx::Context& c, structs::Session& s, const Family& f,
                           const Params& p, std::string_view msg);
// Removes the entry of the posted key and plugin; the list follows.
plaztk::tk::Result Delete(const ctx::Context& c, const Family& f, Params& p);
// The page of the entry's plugin named by "sub_action", for the posted plugin and key.
plaztk::tk::Result Ctl(const ctx::Context& c, const Family& f, Params& p);

}  // namespace ctl_ng::actions::mailstore::family
