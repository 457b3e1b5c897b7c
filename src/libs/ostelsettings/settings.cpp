#include "libs/ostelsettings/settings.h"

#include "libs/ctx_funcs/ctx_funcs.h"

namespace ostelsettings {

std::shared_ptr<Settings> New(const ctx::Context& c) {
  return std::make_shared<Settings>(ctx_funcs::GetCtxValues(c));
}

}  // namespace ostelsettings
