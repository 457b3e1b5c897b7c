/*
 * Fetches the settings database from a context's pass values.
 */
#include "util/settingsdb.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/base/leaves.h"

namespace util {

commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  // No values and no database give the same error.
  if (!cv || !cv->Settings) return commerr::Err(ostelsettings::base::ErrSettingsDbNotOpen);
  return cv->Settings;
}

}  // namespace util
