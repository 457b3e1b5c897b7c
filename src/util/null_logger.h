// A log sink that discards everything, for components that insist on an error log of
// their own (the HTTP servers).
#pragma once

#include <memory>

#include "libs/journal/journal.h"

namespace util {

std::shared_ptr<journal::Sink> NullLogger();

}  // namespace util
