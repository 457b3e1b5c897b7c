// The IMAP server's connection engine.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/conn.h"

namespace mailengine::imap {

// Serves one IMAP connection; owns and closes it. Until the IMAP server is built it
// answers every client that the service is not available.
commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls);

}  // namespace mailengine::imap
