/*
 * Builds the pass's plugin pool by asking each object for its name and type and filing it under
 * both. An object whose name or type can't be read, or that the pool refuses, is logged at debug
 * level and skipped, so one bad plugin does not stop loading. The pool is stored in the context
 * values before anything is filed, so it stays there even when loading then fails.
 */
#include "plugins/load_plugins.h"

#include <fmt/format.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "types/plugin_pool.h"

namespace plugins {

using osteltypes::PluginPtr;

commerr::Error LoadPlugins(const ctx::Context& c, const std::vector<PluginPtr>& objs) {
  auto cv = ctx_funcs::GetCtxValues(c);
  auto pool = std::make_shared<types::PluginPool>();
  cv->Plugins = pool;
  for (const auto& p : objs) {
    auto name = p->GetName(c);
    if (!name) {
      journal::Debug(
          c, commerr::Trace(commerr::Wrap(
                 name.error(), fmt::format("get plugin name error: {}", name.error().Text()))));
      continue;
    }
    auto ptype = p->GetPType(c);
    if (!ptype) {
      journal::Debug(
          c, commerr::Trace(commerr::Wrap(
                 ptype.error(), fmt::format("get plugin type error: {}", ptype.error().Text()))));
      continue;
    }
    if (auto e = pool->Set(c, *name, *ptype, p))
      journal::Debug(c, commerr::Trace(commerr::Wrap(e, "add plugin to registry failed")));
  }
  // Checked in this order, so with several types missing only the first is reported, and
  // pool->Init runs only when all four have a plugin.
  if (pool->UserDBPluginCount(c) == 0) return errobjs::ErrPluginsUserDBNotLoadedAny;
  if (pool->MailstoragePluginCount(c) == 0) return errobjs::ErrPluginsMailstorageNotLoadedAny;
  if (pool->SmtpQueuePluginCount(c) == 0) return errobjs::ErrPluginsSmtpQueueNotLoadedAny;
  if (pool->SettingsDbPluginCount(c) == 0) return errobjs::ErrPluginsSettingsDbNotLoadedAny;
  pool->Init(c);
  return {};
}

}  // namespace plugins
