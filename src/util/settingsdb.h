// The settings database of the pass a context belongs to, for helpers that read list
// settings and small state under raw keys.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace util {

// Fails with ostelsettings::base::ErrSettingsDbNotOpen when the context has no pass values
// or the pass no open database.
commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c);

}  // namespace util
