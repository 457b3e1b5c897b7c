// The IMAP server's connection engine: greeting, the command loop, the switch to TLS and
// the end of a connection.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/conn.h"
#include "mailengine/imap/session.h"

namespace mailengine::imap {

// The line a client gets, instead of the greeting, before the connection is closed because
// what the session needs could not be read (RFC 5530).
inline constexpr const char* kUnavailableGreeting =
    "* BYE [UNAVAILABLE] Service is currently unavailable. Try again later";

// Serves one IMAP connection with the standard limits; owns and closes it. tls: the
// listener has wrapped the connection as the server side of TLS already.
commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls);

// The same with the given clock and limits.
commerr::Error EngineWith(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls,
                          const EngineParams& params);

}  // namespace mailengine::imap
