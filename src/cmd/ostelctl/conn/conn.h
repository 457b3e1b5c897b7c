// The control tool's connection to the control service of the running server.
#pragma once

#include <chrono>
#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace grpc {
class Channel;
}

namespace ostelctl::conn {

// How long the dial may take.
inline constexpr std::chrono::seconds kDialTimeout{10};
// Largest message accepted and sent, both ways.
inline constexpr int kMaxMessageSize = 104857600;

// "no connection to the control service": the dial's first attempt failed (nothing listens
// on the port, or what listens there ended the connection).
extern const commerr::Error ErrUnreachable;

// Dials 127.0.0.1 at the ctlPort of the INI record in the context's Global, without TLS,
// and waits until the connection is ready, at most kDialTimeout. A failed attempt ends the
// dial at once with ErrUnreachable; a connection not ready by the deadline ends it with
// ctx::ErrDeadlineExceeded. Either error's text names the address.
commerr::Result<std::shared_ptr<grpc::Channel>> Connect(const ctx::Context& c);

}  // namespace ostelctl::conn
