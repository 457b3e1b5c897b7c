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

// Dials 127.0.0.1 at the ctlPort of the INI record in the context's Global, without TLS,
// and waits until the connection is ready, at most kDialTimeout; ctx::ErrDeadlineExceeded
// when it is not ready by then.
commerr::Result<std::shared_ptr<grpc::Channel>> Connect(const ctx::Context& c);

}  // namespace ostelctl::conn
