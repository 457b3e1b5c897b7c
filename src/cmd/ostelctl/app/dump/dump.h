// The control tool's one command: ask the control service for the configuration record and
// print it as YAML.
#pragma once

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace ostelctl::app::dump {

commerr::Error Dump(const ctx::Context& c);

}  // namespace ostelctl::app::dump
