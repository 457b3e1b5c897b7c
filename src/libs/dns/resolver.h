// DNS lookups behind one interface, so that code which needs MX, address, TXT or PTR
// records can be pointed at any server (tests use a loopback server on its own port).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace dns {

// Sentinels; the errors returned wrap them with the name looked up, so callers test them
// with commerr::Is.
extern const commerr::Error ErrNotFound;       // the name does not exist (NXDOMAIN)
extern const commerr::Error ErrNoData;         // the name exists but has no such records
extern const commerr::Error ErrTimeout;        // no server answered in time
extern const commerr::Error ErrServerFailure;  // SERVFAIL, REFUSED or no server reachable
extern const commerr::Error ErrBadName;        // the name cannot be put into a query
extern const commerr::Error ErrBadResponse;    // an answer that cannot be read
extern const commerr::Error ErrBadAddress;     // PTR lookup of a text that is no IP address

struct MX {
  std::string Host;
  uint16_t Pref = 0;
};

struct Server {
  std::string Host;  // an IPv4 or IPv6 address
  int Port = 53;
};

struct Options {
  // Servers asked in order; empty means the system's resolver configuration.
  std::vector<Server> Servers;
  // Time to wait for one answer, and how often each server is asked.
  std::chrono::milliseconds Timeout{5000};
  int Tries = 2;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // MX records, lowest preference first (equal preferences keep the answer's order).
  virtual commerr::Result<std::vector<MX>> LookupMX(const ctx::Context& c,
                                                    const std::string& name) = 0;
  // IPv4 addresses in dotted form.
  virtual commerr::Result<std::vector<std::string>> LookupA(const ctx::Context& c,
                                                            const std::string& name) = 0;
  // IPv6 addresses in their canonical text form.
  virtual commerr::Result<std::vector<std::string>> LookupAAAA(const ctx::Context& c,
                                                               const std::string& name) = 0;
  // A then AAAA addresses; fails only when both lookups fail (with the A failure).
  virtual commerr::Result<std::vector<std::string>> LookupHost(const ctx::Context& c,
                                                               const std::string& name) = 0;
  // One text per TXT record, its character strings joined (RFC 7208 section 3.3).
  virtual commerr::Result<std::vector<std::string>> LookupTXT(const ctx::Context& c,
                                                              const std::string& name) = 0;
  // Host names of an IPv4 or IPv6 address, without the trailing dot.
  virtual commerr::Result<std::vector<std::string>> LookupPTR(const ctx::Context& c,
                                                              const std::string& ip) = 0;
};

// A resolver on c-ares. Each lookup uses a channel of its own, so the resolver may be
// shared by any number of tasks; a cancelled context ends a lookup at once.
commerr::Result<std::shared_ptr<Resolver>> NewResolver(const Options& opts);

// The name under which PTR records of an address are kept ("4.3.2.1.in-addr.arpa",
// nibbles under "ip6.arpa"); ErrBadAddress for a text that is no IP address.
commerr::Result<std::string> ReverseName(const std::string& ip);

}  // namespace dns
