// The CalDAV/CardDAV service of a pass.
#pragma once

#include <memory>

#include "libs/ctx/context.h"
#include "util/chan.h"

namespace ostelsettings {
class Settings;
}

namespace dav {

// Runs the DAV service until the pass context ends: HTTP on DAVPortHTTP (8808 when 0) and,
// with the TLS flag, HTTPS on DAVPortHTTPS (8809 when 0) with the pass's certificate.
// Each server has a router of its own (router.h); bodies above MsgSizeLimit MiB get 413.
// Sends one value on done once every server it started has stopped (at once when
// DAVPortHTTP cannot be read, after a debug line).
void Start(const ctx::Context& c, std::shared_ptr<ostelsettings::Settings> settings, bool tls,
           std::shared_ptr<util::Done> done);

}  // namespace dav
