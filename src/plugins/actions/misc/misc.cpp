/*
 * Finds misc-type plugins in the pass's plugin pool, taken from the context values, and narrows
 * each one to the MiscPlugin interface. A missing pool gives ErrPluginsNoSuchPlugin, and a plugin
 * lacking the interface gives ErrUnsupportedPluginInterface.
 */
#include "plugins/actions/misc/misc.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/errors.h"

namespace plugins::actions::misc {

using commerr::Err;

commerr::Result<Misc> getPlugin(const ctx::Context& c, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kMisc);
  if (!p) return Err(p.error());
  auto m = osteltypes::As<osteltypes::MiscPlugin>(*p);
  if (!m) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return m;
}

commerr::Result<std::any> Web(const ctx::Context& c, const std::string& name,
                              const std::string& action, const osteltypes::FormValues& params) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  // Misc plugins are not keyed by a domain, so an empty string goes in that place.
  return (*p)->Web(c, "", action, params);
}

commerr::Result<std::vector<Misc>> GetMiscList(const ctx::Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto all = cv->Plugins->GetAll(c, osteltypes::kMisc);
  if (!all) return Err(all.error());
  std::vector<Misc> out;
  out.reserve(all->size());
  for (const auto& p : *all) {
    auto m = osteltypes::As<osteltypes::MiscPlugin>(p);
    // One plugin without the interface fails the whole list.
    if (!m) return Err(osteltypes::ErrUnsupportedPluginInterface);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace plugins::actions::misc
