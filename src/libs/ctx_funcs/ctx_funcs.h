// The two values every pass context carries: "ctx_values" (CtxValuesStruct) and
// "ctx_params" (the settings tree). Reading a context that lacks them is a programming
// error and throws.
#pragma once

#include <memory>

#include "libs/ctx/context.h"
#include "libs/osteltypes/ctx_values.h"

namespace ostelsettings {
class Settings;
}

namespace ctx_funcs {

inline constexpr const char* kCtxValues = "ctx_values";
inline constexpr const char* kCtxParams = "ctx_params";

ctx::Context SetCtxValues(const ctx::Context& c, std::shared_ptr<osteltypes::CtxValuesStruct> v);
ctx::Context SetCtxParams(const ctx::Context& c, std::shared_ptr<ostelsettings::Settings> p);
std::shared_ptr<osteltypes::CtxValuesStruct> GetCtxValues(const ctx::Context& c);
std::shared_ptr<ostelsettings::Settings> GetCtxParams(const ctx::Context& c);
// Like GetCtxValues, but nullptr instead of throwing.
std::shared_ptr<osteltypes::CtxValuesStruct> FindCtxValues(const ctx::Context& c);

}  // namespace ctx_funcs
