// The settings database of the pass a context belongs to, for helpers that read list
// settings and small state under raw keys.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace util {

// "settings database is not open": the context has no pass values or no open database.
extern const commerr::Error ErrNoSettingsDb;

commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c);

}  // namespace util
