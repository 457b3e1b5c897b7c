// The SMTP intake's connection engine: the listener hands it every accepted connection.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/conn.h"

namespace mailengine::smtp {

// Serves one SMTP session on the connection (already TLS on the implicit-TLS port) until
// it ends, and closes it. The session ends at the latest 30 minutes after it began.
commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls);

// The last reply of a session that cannot go on because something it needs (the settings,
// the database) failed: the client learns why it is closed and tries again later.
inline constexpr const char* kUnavailableReply = "421 Service not available. Try again later";

}  // namespace mailengine::smtp
