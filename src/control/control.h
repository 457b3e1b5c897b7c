// The control service: a gRPC service on 127.0.0.1 without TLS through which a local
// program (ostelctl) asks the running server for its configuration record.
#pragma once

#include <functional>

#include "libs/ctx/context.h"

namespace control {

// Largest message accepted and sent, both ways.
inline constexpr int kMaxMessageSize = 104857600;

// Serves on 127.0.0.1 at the INI ctlPort until pass_ctx ends, then stops at once (listener
// and connections closed, running calls cancelled) and returns when the service has fully
// stopped, so the pass may close its stores after it returns. A port that cannot be bound
// is logged and the call returns at once: no control service in this pass. A listener
// that gRPC gives up on (a failed accept, such as when descriptors run out) is logged and
// the server is built anew on the same port, retried each second until it succeeds.
void StartRPC(const ctx::Context& pass_ctx);

// The same on a given port (0: one chosen by the system); on_listen gets the port in use.
void StartRPCOn(const ctx::Context& pass_ctx, int port,
                const std::function<void(int port)>& on_listen = nullptr);

}  // namespace control
