// Migration mode: a local mail domain served here while its mailboxes still move from the
// domain's other servers. Per domain the settings database keeps the flag, a virtual domain
// name (and the reverse map from it), the addresses already served here and the other
// servers. Callers test the server-wide switch (Enabled) before any per-domain operation.
//
// A domain or virtual domain that could not stay one part of a settings key (empty, ".",
// "..", holding "/", "|", NUL or a control character) is never written and reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace dns {
class Resolver;
}

namespace migration {

// The server-wide switch (setting MigrationMode); a read failure is logged and answers false.
bool Enabled(const ctx::Context& c);
// The domain's flag; a read failure is logged and answers false.
bool EnabledForDom(const ctx::Context& c, const std::string& domain);
// The domain's virtual domain; empty when none.
commerr::Result<std::string> VirtualDomByDom(const ctx::Context& c, const std::string& domain);
// The real domain of a virtual domain; none when there is no mapping (a read failure is
// logged and answers none).
std::optional<std::string> DomByVirtual(const ctx::Context& c, const std::string& virtual_domain);

// An address of a virtual domain with its real domain; any other address unchanged (letter
// case kept). Never fails.
commerr::Result<std::string> FromVirtual(const ctx::Context& c, const std::string& address);
// For a domain in migration mode the lower-cased local part and the virtual domain; any
// other address exactly as given.
commerr::Result<std::string> ToVirtual(const ctx::Context& c, const std::string& address);
// Whether the (lower-cased) address is one of its domain's mailboxes already served here.
bool IsLocalEmail(const ctx::Context& c, const std::string& address);

commerr::Result<std::vector<std::string>> GetLocalEmails(const ctx::Context& c,
                                                         const std::string& domain);
commerr::Result<int64_t> CountLocalEmails(const ctx::Context& c, const std::string& domain);
// The other servers as stored: host, IPv4 or bracketed IPv6 address, optional ":port".
commerr::Result<std::vector<std::string>> GetOtherServers(const ctx::Context& c,
                                                          const std::string& domain);
// The addresses of the other servers, names looked up at each call through the system's
// DNS servers (names that do not resolve are skipped): IPv4 dotted, IPv6 in brackets, each
// once, in order. The lookups end with the context; an ended context is the error.
commerr::Result<std::vector<std::string>> GetOtherServersIPs(const ctx::Context& c,
                                                             const std::string& domain);
// The same through the given resolver.
commerr::Result<std::vector<std::string>> GetOtherServersIPs(const ctx::Context& c,
                                                             const std::string& domain,
                                                             dns::Resolver& resolver);

// Puts the domain into migration mode. Writes in order and stops at the first failure
// (earlier writes stay): the flag, the virtual domain and its reverse map (dropping the
// reverse map of a previous virtual domain of this domain), the local addresses
// lower-cased, and the other servers that pass the address filter.
commerr::Error SetSettings(const ctx::Context& c, const std::string& domain,
                           const std::string& virtual_domain,
                           const std::vector<std::string>& local_emails,
                           const std::vector<std::string>& other_servers);
// Takes the domain out of migration mode, deleting its keys and its reverse map.
commerr::Error DelSettings(const ctx::Context& c, const std::string& domain);

// The other-servers filter: fewer than two ":" (a host or IPv4 address, optional port), or
// a bracketed IPv6 address with an optional port.
bool AcceptOtherServer(const std::string& entry);

}  // namespace migration
