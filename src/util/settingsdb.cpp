#include "util/settingsdb.h"

#include "libs/ctx_funcs/ctx_funcs.h"

namespace util {

const commerr::Error ErrNoSettingsDb = commerr::New("settings database is not open");

commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  if (!cv || !cv->Settings) return commerr::Err(ErrNoSettingsDb);
  return cv->Settings;
}

}  // namespace util
