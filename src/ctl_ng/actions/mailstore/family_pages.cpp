/*
 * The list, type-choice, delete and plugin-control pages shared by plugin families. Each family is
 * described by a Family value: its plugin set, action and field names, and texts. ListPage numbers
 * entries from 1 for the edit action, because idx 0 asks SelectType for a new entry. Delete and
 * Ctl take their fields from the posted params and return the refreshed list or the plugin's own
 * web result. Refused re-enters the family's edit page carrying an error message.
 */
#include "ctl_ng/actions/mailstore/family_pages.h"

#include <fmt/format.h>

#include "ctl_ng/actions/mailstore/entry_form.h"
#include "ctl_ng/tools/tools.h"
#include "libs/ostelfuncs/registry.h"

namespace ctl_ng::actions::mailstore::family {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace instances = plugins::actions::instances;
using pattern::Fail;
using pattern::Value;

const commerr::Error ErrOtherPlugin = commerr::New("served by another plugin");

commerr::Error CheckRecord(const ctx::Context& c, const Family& f, const std::string& key,
                           const std::string& plugin) {
  // The key must also be recorded for exactly the posted plugin, so Ctl cannot route one entry's
  // key to another plugin.
  if (!ostelfuncs::IsSafeKeyPart(key)) return commerr::Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto recorded = f.plugins.recorded(c, key);
  if (!recorded) return commerr::Trace(recorded.error());
  if (*recorded != plugin)
    return commerr::Trace(commerr::Wrap(
        ErrOtherPlugin, fmt::format("{} {} is served by another plugin", f.what, key)));
  return {};
}

tk::Result SelectType(const ctx::Context& c, const Family& f) {
  return pattern::SelectType(
      c, instances::PluginNamesDesc(c, f.plugins),
      {f.chooseTitle, f.typeLabel, f.editAction, f.typeField, {{"idx", "0"}}});
}

tk::Result ListPage(const ctx::Context& c, const Family& f) {
  auto list = f.plugins.list(c);
  if (!list) return Fail(c, list.error());
  e::Els rows;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& l = (*list)[i];
    // Edit links carry idx i+1, since 0 means a new entry.
    rows.push_back(pattern::PluginRow(
        f.editAction, EntryCaption(l.name, l.desc), {{"idx", std::to_string(i + 1)}},
        instances::WebExists(c, f.plugins, l.plugin), f.ctlAction,
        {{std::string(f.ctlKeyField), l.key}, {"PluginName", l.plugin}}));
  }
  return ListOf(std::string(f.title), std::move(rows), f.emptyText, f.addAction, f.addLabel);
}

tk::Result Refused(const ctx::Context& c, structs::Session& s, const Family& f, const Params& p,
                   std::string_view msg) {
  // The edit page sees only these three values; other posted fields are dropped.
  Params fresh = {{"idx", Value(p, "idx")},
                  {std::string(f.typeField), Value(p, f.typeField)},
                  {"err_msg", std::string(msg)}};
  return f.edit(c, s, fresh);
}

tk::Result Delete(const ctx::Context& c, const Family& f, Params& p) {
  // PopFromMap removes each field from p, and a missing one fails. The key's safety is checked
  // before anything is removed.
  auto key = tools::PopFromMap(std::string(f.keyField), p);
  if (!key) return Fail(c, key.error());
  auto plugin = tools::PopFromMap("plugin_name", p);
  if (!plugin) return Fail(c, plugin.error());
  if (!ostelfuncs::IsSafeKeyPart(*key)) return Fail(c, ostelfuncs::ErrUnsafeKeyPart);
  if (auto err = instances::Remove(c, f.plugins, *plugin, *key)) return Fail(c, err);
  return ListPage(c, f);
}

tk::Result Ctl(const ctx::Context& c, const Family& f, Params& p) {
  // sub_action is popped so the rest of p reaches the plugin without it.
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  const std::string plugin = Value(p, "PluginName");
  const std::string key = Value(p, f.ctlKeyField);
  if (auto err = CheckRecord(c, f, key, plugin)) return Fail(c, err);
  return pattern::CtlResult(c, instances::Web(c, f.plugins, plugin, key, *sub, p),
                            fmt::format("{} returns invalid result", f.ctlAction));
}

}  // namespace ctl_ng::actions::mailstore::family
