// The settings tree over the settings database of a pass. It caches nothing: every read
// goes to the settings database of the context values it was built over.
#pragma once

#include <memory>

#include "libs/ctx/context.h"
#include "libs/osteltypes/ctx_values.h"

namespace ostelsettings {

class Settings {
 public:
  explicit Settings(std::weak_ptr<osteltypes::CtxValuesStruct> cv) : cv_(std::move(cv)) {}
  std::shared_ptr<osteltypes::CtxValuesStruct> values() const { return cv_.lock(); }

 private:
  std::weak_ptr<osteltypes::CtxValuesStruct> cv_;
};

// Builds the settings tree over the CtxValuesStruct found in the context.
std::shared_ptr<Settings> New(const ctx::Context& c);

}  // namespace ostelsettings
