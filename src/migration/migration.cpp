/*
 * Keeps each domain's migration-mode settings in the settings database under keys
 * "MigrationMode|<domain>|<field>", plus one reverse key per virtual domain naming its real
 * domain, and answers the lookups built on them. SetSettings and DelSettings write and remove
 * those keys. The getters read them, and FromVirtual and ToVirtual rewrite only the domain part of
 * an address through the two maps. Each lookup by domain first passes the name through
 * IsSafeKeyPart, so a name it rejects is never read or written. GetOtherServersIPs turns the
 * stored server entries into deduplicated, normalised address texts.
 */
#include "migration/migration.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/dns/resolver.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/settings.h"

namespace migration {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;

namespace {

// A missing context value or an unopened database gives ErrSettingsDbNotOpen; the returned pointer
// stays owned by the context value.
Result<osteltypes::SettingsDbPlugin*> Db(const ctx::Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  if (!cv || !cv->Settings) return Err(ostelsettings::base::ErrSettingsDbNotOpen);
  return cv->Settings.get();
}

// Example: Key("a.test", "Enabled") gives "MigrationMode|a.test|Enabled"; callers check the domain
// with IsSafeKeyPart first so a "|" in it cannot shift the fields.
std::string Key(const std::string& domain, const char* field) {
  return "MigrationMode|" + domain + "|" + field;
}
// Example: ReverseKey("a-old.test") gives "MigrationMode|Virtual2Dom|a-old.test", whose value is
// the real domain.
std::string ReverseKey(const std::string& virtual_domain) {
  return "MigrationMode|Virtual2Dom|" + virtual_domain;
}

// The local part and the domain part of an address: the texts before the first "@" and
// between the first and a second one. No "@": none.
std::optional<std::pair<std::string, std::string>> Split(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) return std::nullopt;
  // Example: "bob@a-old.test@x" gives "bob" and "a-old.test"; anything after a second "@" is
  // dropped.
  size_t end = address.find('@', at + 1);
  return std::make_pair(address.substr(0, at),
                        address.substr(at + 1, end == std::string::npos ? end : end - at - 1));
}

// Drops "MigrationMode|Virtual2Dom|<virtual_domain>" when it still names domain: another
// domain that took the virtual domain over keeps its mapping.
Error DropReverse(const ctx::Context& c, osteltypes::SettingsDbPlugin& db,
                  const std::string& virtual_domain, const std::string& domain) {
  // A name IsSafeKeyPart rejects was never written, so there is nothing to drop and no error; this
  // lets DelSettings succeed for a domain whose virtual domain reads as empty.
  if (!ostelfuncs::IsSafeKeyPart(virtual_domain)) return {};
  auto cur = db.GetString(c, ReverseKey(virtual_domain));
  if (!cur) return Trace(cur.error());
  // An absent key reads as empty, so no mapping and a mapping owned by another domain both leave
  // the key as it is.
  if (*cur != domain) return {};
  if (Error err = db.Del(c, ReverseKey(virtual_domain))) return Trace(err);
  return {};
}

// An address as the other-servers list is compared with: IPv4 dotted, IPv6 canonical in
// brackets, an IPv4 address in IPv6 form as the IPv4 address. None for a text that is no
// address.
std::optional<std::string> AddressText(const std::string& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // The IPv4 parse comes first so a dotted address keeps its plain form.
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, buf, sizeof buf))
    return std::string(buf);
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    if (!inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  // inet_ntop gives the canonical lower-case form: "2001:DB8:0::7" becomes "[2001:db8::7]".
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
  return "[" + std::string(buf) + "]";
}

// Texts of the addresses a host name or address literal resolves to; none when the name
// does not resolve.
std::vector<std::string> Resolve(const ctx::Context& c, dns::Resolver& r, const std::string& host) {
  std::vector<std::string> out;
  // An empty host, such as "[]:25" or " " leave after trimming, gets no lookup; an embedded NUL
  // would cut the name short at c_str().
  if (host.empty() || host.find('\0') != std::string::npos) return out;
  // A literal needs no DNS; its normalised text is the only result.
  if (auto literal = AddressText(host)) return {*literal};
  auto ips = r.LookupHost(c, host);
  if (!ips) {
    // A name that fails to resolve is logged and yields nothing, so one bad entry does not fail
    // the whole list.
    journal::Debug(c, Trace(ips.error()));
    return out;
  }
  for (const auto& ip : *ips)
    if (auto text = AddressText(ip)) out.push_back(std::move(*text));
  return out;
}

}  // namespace

bool Enabled(const ctx::Context& c) {
  auto on = ctx_funcs::GetCtxParams(c)->Srv->MigrationMode.Get(c);
  if (!on) {
    journal::Debug(c, Trace(on.error()));
    return false;
  }
  return *on;
}

bool EnabledForDom(const ctx::Context& c, const std::string& domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return false;
  auto db = Db(c);
  if (!db) {
    journal::Debug(c, Trace(db.error()));
    return false;
  }
  auto on = (*db)->GetBool(c, Key(domain, "Enabled"));
  if (!on) {
    journal::Debug(c, Trace(on.error()));
    return false;
  }
  return *on;
}

Result<std::string> VirtualDomByDom(const ctx::Context& c, const std::string& domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Err(ostelfuncs::ErrUnsafeKeyPart);
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto v = (*db)->GetString(c, Key(domain, "VirtualDomain"));
  if (!v) return Err(v.error());
  return v;
}

std::optional<std::string> DomByVirtual(const ctx::Context& c, const std::string& virtual_domain) {
  if (!ostelfuncs::IsSafeKeyPart(virtual_domain)) return std::nullopt;
  auto db = Db(c);
  if (!db) {
    journal::Debug(c, Trace(db.error()));
    return std::nullopt;
  }
  auto d = (*db)->GetString(c, ReverseKey(virtual_domain));
  if (!d) {
    journal::Debug(c, Trace(d.error()));
    return std::nullopt;
  }
  // An absent reverse key reads as empty, which means no mapping.
  if (d->empty()) return std::nullopt;
  return *d;
}

Result<std::string> FromVirtual(const ctx::Context& c, const std::string& address) {
  auto parts = Split(address);
  if (!parts) return address;
  // The virtual domain is looked up as written, without lower-casing, so only an exact match maps.
  auto real = DomByVirtual(c, parts->second);
  if (!real) return address;
  return parts->first + "@" + *real;
}

Result<std::string> ToVirtual(const ctx::Context& c, const std::string& address) {
  auto parts = Split(helpers::utf8::ToLower(address));
  if (!parts || !EnabledForDom(c, parts->second)) return address;
  auto v = VirtualDomByDom(c, parts->second);
  // Unlike FromVirtual, a read failure here is passed on.
  if (!v) return Err(v.error());
  return parts->first + "@" + *v;
}

bool IsLocalEmail(const ctx::Context& c, const std::string& address) {
  std::string lower = helpers::utf8::ToLower(address);
  auto parts = Split(lower);
  if (!parts || !ostelfuncs::IsSafeKeyPart(parts->second)) return false;
  auto db = Db(c);
  if (!db) return false;
  return (*db)->StrListContains(c, Key(parts->second, "LocalEmails"), lower);
}

Result<std::vector<std::string>> GetLocalEmails(const ctx::Context& c, const std::string& domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Err(ostelfuncs::ErrUnsafeKeyPart);
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto l = (*db)->GetStringList(c, Key(domain, "LocalEmails"));
  if (!l) return Err(l.error());
  return l;
}

Result<int64_t> CountLocalEmails(const ctx::Context& c, const std::string& domain) {
  auto l = GetLocalEmails(c, domain);
  if (!l) return Err(l.error());
  return static_cast<int64_t>(l->size());
}

Result<std::vector<std::string>> GetOtherServers(const ctx::Context& c, const std::string& domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Err(ostelfuncs::ErrUnsafeKeyPart);
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto l = (*db)->GetStringList(c, Key(domain, "OtherServers"));
  if (!l) return Err(l.error());
  return l;
}

Result<std::vector<std::string>> GetOtherServersIPs(const ctx::Context& c,
                                                    const std::string& domain) {
  // A resolver with default options is built on each call.
  auto r = dns::NewResolver({});
  if (!r) return Err(r.error());
  return GetOtherServersIPs(c, domain, **r);
}

Result<std::vector<std::string>> GetOtherServersIPs(const ctx::Context& c,
                                                    const std::string& domain,
                                                    dns::Resolver& resolver) {
  auto servers = GetOtherServers(c, domain);
  if (!servers) return Err(servers.error());
  std::vector<std::string> out;
  for (std::string host : *servers) {
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // SetSettings stores only entries AcceptOtherServer passes, so an unbracketed entry has at
    // most one ":", and cutting at it removes a port and nothing else.
    if (!bracketed) {
      size_t colon = host.rfind(':');
      if (colon != std::string::npos) host.resize(colon);
    }
    // Example: "[2001:db8::5]:2525" is not bracketed at both ends, loses ":2525" above, and the
    // trim of spaces and brackets leaves "2001:db8::5"; "[2001:db8::5]" keeps its colons and only
    // loses the brackets.
    size_t b = host.find_first_not_of(" []");
    size_t e = host.find_last_not_of(" []");
    host = b == std::string::npos ? std::string() : host.substr(b, e - b + 1);
    for (auto& ip : Resolve(c, resolver, host)) {
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
  }
  // A list cut short would treat one of the other servers as a stranger: an error instead,
  // which the caller answers as a temporary failure.
  if (c.Done()) return Err(c.Err());
  return out;
}

bool AcceptOtherServer(const std::string& entry) {
  // A host name or IPv4 address with an optional port has at most one ":"; two or more mean IPv6,
  // which must be bracketed.
  if (std::count(entry.begin(), entry.end(), ':') < 2) return true;
  std::string rest = entry;
  // Without a closing bracket at the end, the text after the last ":" counts as a port and is cut;
  // "[2001:db8::5]:2525" leaves "[2001:db8::5]" and passes, "2001:db8::5:25" leaves "2001:db8::5"
  // and fails, "::" leaves ":" and fails.
  if (rest.back() != ']') rest.resize(rest.rfind(':'));
  return rest.size() >= 2 && rest.front() == '[' && rest.back() == ']';
}

Error SetSettings(const ctx::Context& c, const std::string& domain,
                  const std::string& virtual_domain, const std::vector<std::string>& local_emails,
                  const std::vector<std::string>& other_servers) {
  if (!ostelfuncs::IsSafeKeyPart(domain) || !ostelfuncs::IsSafeKeyPart(virtual_domain))
    return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto dbr = Db(c);
  if (!dbr) return Trace(dbr.error());
  auto& db = **dbr;

  if (Error err = db.SetBool(c, Key(domain, "Enabled"), true)) return Trace(err);
  // The old virtual domain is read before it is overwritten; it is needed below to drop its
  // reverse key.
  auto previous = db.GetString(c, Key(domain, "VirtualDomain"));
  if (!previous) return Trace(previous.error());
  if (Error err = db.SetString(c, Key(domain, "VirtualDomain"), virtual_domain)) return Trace(err);
  // The new reverse key is written before the old one is dropped, and the old one goes only when
  // it still names this domain, so a virtual domain since taken by another domain keeps that
  // domain's mapping.
  if (Error err = db.SetString(c, ReverseKey(virtual_domain), domain)) return Trace(err);
  // A virtual domain given up by this domain must no longer map addresses to it.
  if (!previous->empty() && *previous != virtual_domain) {
    if (Error err = DropReverse(c, db, *previous, domain)) return Trace(err);
  }

  std::vector<std::string> emails;
  emails.reserve(local_emails.size());
  // Lower-casing here is what lets IsLocalEmail match an address given in any case.
  for (const auto& e : local_emails) emails.push_back(helpers::utf8::ToLower(e));
  if (Error err = db.SetStringList(c, Key(domain, "LocalEmails"), emails)) return Trace(err);

  std::vector<std::string> servers;
  for (const auto& s : other_servers)
    if (AcceptOtherServer(s)) servers.push_back(s);
  if (Error err = db.SetStringList(c, Key(domain, "OtherServers"), servers)) return Trace(err);
  return {};
}

Error DelSettings(const ctx::Context& c, const std::string& domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto dbr = Db(c);
  if (!dbr) return Trace(dbr.error());
  auto& db = **dbr;
  // The virtual domain must be read before its key is deleted; it names the reverse key to drop.
  auto virtual_domain = db.GetString(c, Key(domain, "VirtualDomain"));
  if (!virtual_domain) return Trace(virtual_domain.error());

  if (Error err = db.Del(c, Key(domain, "Enabled"))) return Trace(err);
  if (Error err = DropReverse(c, db, *virtual_domain, domain)) return Trace(err);
  for (const char* field : {"VirtualDomain", "LocalEmails", "OtherServers"}) {
    if (Error err = db.Del(c, Key(domain, field))) return Trace(err);
  }
  return {};
}

}  // namespace migration
