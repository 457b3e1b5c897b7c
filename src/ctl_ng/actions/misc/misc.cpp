/*
 * Builds the console's tools page from the list of miscellaneous plugins, and passes control-panel
 * requests to the named plugin's web entry. ListPage asks the facade for the plugins and then asks
 * each plugin for its name and description; any failure turns the whole page into the framed
 * server error page. Ctl pops sub_action before passing the parameters on, so the plugin receives
 * the rest without it.
 */
#include "ctl_ng/actions/misc/misc.h"

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/misc/misc.h"

namespace ctl_ng::actions::misc {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace facade = plugins::actions::misc;
using pattern::Fail;

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  auto list = facade::GetMiscList(c);
  if (!list) return Fail(c, list.error());
  tk::Result r;
  r.Title = "Инструменты";
  // An empty list gets a notice instead of an empty table.
  if (list->empty()) {
    return pattern::Framed(std::move(r),
                           e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}},
                                      e::Text("Нет установленных модулей инструментов")));
  }
  e::Els rows;
  for (const auto& plugin : *list) {
    auto name = plugin->GetName(c);
    if (!name) return Fail(c, name.error());
    auto desc = plugin->GetDesc(c);
    if (!desc) return Fail(c, desc.error());
    // The edit button posts edit_misc with plugin_name. The control-panel button, shown only when
    // WebExists is true, posts misc_ctl with PluginName.
    rows.push_back(pattern::PluginRow("edit_misc", {e::CompactTag("b", {}, {e::Text(*desc)})},
                                      {{"plugin_name", *name}}, plugin->WebExists(c), "misc_ctl",
                                      {{"PluginName", *name}}));
  }
  return pattern::Framed(std::move(r), pattern::CenteredTable(std::move(rows)));
}

Result Edit(const ctx::Context& c, structs::Session& s, Params& p) { return ListPage(c, s, p); }

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  auto name = p.find("PluginName");
  // A missing PluginName is passed on as an empty name; the facade's answer then goes through
  // CtlResult.
  return pattern::CtlResult(c, facade::Web(c, name == p.end() ? std::string() : name->second, *sub, p),
                            "misc_ctl returns invalid result");
}

}  // namespace ctl_ng::actions::misc
