// The CalDAV/CardDAV service of a pass.
#pragma once

#include <memory>

#include "libs/ctx/context.h"
#include "util/chan.h"

namespace ostelsettings {
class Settings;
}

namespace dav {

// Runs the DAV service until the pass context ends, then sends one value on done.
// The protocol handlers are not built yet: the service starts, waits for cancellation and
// reports done.
void Start(const ctx::Context& c, std::shared_ptr<ostelsettings::Settings> settings, bool tls,
           std::shared_ptr<util::Done> done);

}  // namespace dav
