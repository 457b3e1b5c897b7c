// The SMTP intake's connection engine.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/conn.h"

namespace mailengine::smtp {

// Serves one SMTP connection; owns and closes it. Until the intake is built it answers
// every client that the service is not available.
commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls);

}  // namespace mailengine::smtp
