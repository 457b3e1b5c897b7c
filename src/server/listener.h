// The TCP listeners of a pass ("SMTP", "SMTPS", "IMAP", "IMAPS"): accept, enforce the
// connection limit and the ban list, and hand each connection to its protocol engine on
// a thread of its own (one whose earlier connection ended, when such a thread waits).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/conn.h"
#include "libs/net/tls.h"
#include "util/chan.h"

namespace server {

// A protocol engine owns the connection from the call on.
using Engine =
    std::function<commerr::Error(const ctx::Context&, std::unique_ptr<net::Conn>, bool tls)>;
// Whether a client address is banned.
using BanCheck = std::function<commerr::Result<bool>(const ctx::Context&, const std::string& ip)>;
// The server TLS configuration, read anew for every connection.
using TlsConfig = std::function<commerr::Result<net::TlsContext>(const ctx::Context&)>;

struct ListenerParams {
  std::string address;  // not an IP (empty included): every local address
  int64_t port = 0;
  int64_t limit = 0;  // connections at once; one client address holds half at most
  std::string name;   // "SMTP", "SMTPS", "IMAP" or "IMAPS"
  bool tls = false;   // TLS from the first byte
};

struct ListenerHooks {
  Engine engine;
  BanCheck is_banned;
  TlsConfig tls_config;
  // Called with the bound port once listening (tests use port 0).
  std::function<void(int)> on_listening;
  // The line (without CRLF) a client gets before the close when the ban check could not be
  // made; empty: closed without a word.
  std::string unavailable;
};

// The client address of a remote "ip:port" text: up to the last ":", brackets trimmed.
std::string ClientAddress(const std::string& remote);

// Connections held per client address. One address may hold at most half of a limit of
// connections (one at least), so a single client that opens connections and idles cannot
// lock every other client out; the rest of the limit stays for others. The HTTP server
// holds its clients to the same rule.
class PerAddress {
 public:
  explicit PerAddress(int64_t limit);

  // False, and nothing taken, when ip holds its share already.
  bool TryTake(const std::string& ip);
  void Release(const std::string& ip);

 private:
  const int64_t max_;
  std::mutex mu_;
  std::map<std::string, int64_t> held_;  // only addresses holding a connection
};

// Runs until the context ends; sends one value on done after every connection has ended
// and the listening socket is closed.
void service(const ctx::Context& c, std::shared_ptr<util::Done> done, const ListenerParams& p,
             const ListenerHooks& hooks);

// Hands the connection's unit of the listener's limit back before the connection has
// ended. An engine calls it right before its last reply: a client may open its next
// connection as soon as it reads that reply, before this thread has closed the socket,
// and is not refused for the connection it just ended. Nothing more happens at the end of
// the connection then; outside a listener's connection the call does nothing.
void ReleaseConnectionUnit(const ctx::Context& c);

// Runs one connection.
void svcHandler(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls,
                const ListenerHooks& hooks);

}  // namespace server
