// The envelope policy: the MAIL argument, RCPT recipients, and the sender checks of DATA.
#include <fmt/format.h>

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelmail/address.h"
#include "libs/ostelsettings/settings.h"
#include "mailengine/smtp/checks.h"
#include "mailengine/smtp/session.h"
#include "migration/migration.h"
#include "plugins/actions/userdb/aliases.h"
#include "plugins/actions/userdb/userdb.h"
#include "util/idna.h"
#include "util/own_senders.h"

namespace mailengine::smtp {

using commerr::Error;
using commerr::Result;

namespace {

std::string TrimQuotes(std::string_view s) {
  auto strip = [](char ch) { return ch == ' ' || ch == '\'' || ch == '"'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whether the path of a MAIL or RCPT argument passes RFC 5321's limits (4.5.3.1): 64 octets
// of local part, 256 of path with its angle brackets. Every header line that carries an
// envelope address (Return-Path, Received) then stays within a line's 998 octets. The path
// is what the address parser reads: the text between "<" and ">", or all of it.
bool PathFits(std::string_view text) {
  size_t lt = text.find('<');
  size_t gt = text.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
    text = text.substr(lt + 1, gt - lt - 1);
  size_t at = text.rfind('@');
  size_t local = at == std::string_view::npos ? text.size() : at;
  // A source route ("@a,@b:") goes before the mailbox, not into its local part.
  size_t colon = text.substr(0, local).rfind(':');
  if (colon != std::string_view::npos) local -= colon + 1;
  return local <= 64 && text.size() + 2 <= 256;
}

// The text between the first and a second "@".
std::string RawDomainOf(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) return {};
  size_t end = address.find('@', at + 1);
  return address.substr(at + 1, end == std::string::npos ? end : end - at - 1);
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The other servers of the domain while migration mode is on.
Result<std::vector<std::string>> PeerIPs(const ctx::Context& c, const std::string& domain) {
  if (!migration::Enabled(c)) return std::vector<std::string>{};
  auto ips = migration::GetOtherServersIPs(c, domain);
  if (!ips) return commerr::Err(ips.error());
  for (auto& ip : *ips) {
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  }
  return ips;
}

}  // namespace

Error Validator::Mail(const ctx::Context&, const std::string& arg, Session& s) const {
  std::string text = TrimQuotes(arg);
  if (text.empty() || text == "<>") {
    s.set_sender("");
    return ErrValidateOK;
  }
  if (!PathFits(text)) return ErrValidatePathTooLong;
  auto address = util::IdnaAddressDomainToUnicode(text);
  if (!address) return commerr::Trace(address.error());
  s.set_sender(*address);
  return ErrValidateOK;
}

Error Validator::Rcpt(const ctx::Context& c, const std::string& arg, Session& s) const {
  std::string text = TrimQuotes(arg);
  if (text.empty()) return ErrValidateEmptyRcpt;
  if (!PathFits(text)) return ErrValidatePathTooLong;
  auto converted = util::IdnaAddressDomainToUnicode(text);
  if (!converted) return commerr::Trace(converted.error());
  auto parsed = ostelmail::ParseAddress(*converted);
  if (!parsed) {
    journal::Debug(c,
                   fmt::format("parse address ({}) error: {}", *converted, parsed.error().Text()));
    return ErrValidateEmailInvalid;
  }
  std::string rcpt = helpers::utf8::ToLower(parsed->Address);
  auto calendar = util::IsCalendarSender(c, rcpt);
  if (!calendar) return commerr::Trace(calendar.error());
  if (*calendar) {
    s.AddRecipient(rcpt);
    return ErrValidateOK;
  }
  if (migration::Enabled(c)) {
    auto real = migration::FromVirtual(c, rcpt);
    if (!real) return commerr::Trace(real.error());
    rcpt = *real;
  }
  std::string domain = RawDomainOf(rcpt);
  auto read = s.LocalDomains(c);
  if (!read) return commerr::Trace(read.error());
  const std::vector<std::string>* locals = *read;
  auto peers = PeerIPs(c, domain);
  if (!peers) return commerr::Trace(peers.error());
  auto trusted = s.Trusted(c);
  if (!trusted) return commerr::Trace(trusted.error());
  bool peer = Contains(*peers, s.sender_ip());
  bool local = Contains(*locals, domain);
  if (!*trusted && !local && !peer) return ErrValidateNotOpenRelay;
  if (!local) {
    s.AddRecipient(rcpt);
    return ErrValidateOK;
  }
  // The alias expansion and the normal form ask the same providers: read them once.
  auto providers = plugins::actions::userdb::providersByEmail(c, rcpt);
  auto expanded = plugins::actions::userdb::ExpandAlias(c, rcpt, *locals, providers);
  if (!expanded) return commerr::Trace(expanded.error());
  if (!expanded->empty()) {
    std::vector<std::string> keep;
    for (const auto& a : *expanded) {
      if (a.find('@') == std::string::npos) continue;
      if (*trusted || peer || Contains(*locals, RawDomainOf(a))) keep.push_back(a);
    }
    if (keep.empty()) return ErrValidateRcptUnknown;
    s.AddRecipients(keep);
    return ErrValidateOK;
  }
  auto normal = plugins::actions::userdb::NormalEmail(c, rcpt, providers);
  if (!normal) {
    // Only an answer makes the recipient unknown; a database that could not be asked leaves
    // the mail to be sent again later, never bounced.
    namespace udb = plugins::actions::userdb;
    if (commerr::Is(normal.error(), udb::ErrNoUserWithEmail) ||
        commerr::Is(normal.error(), udb::ErrNoUserDBProvidersForEmail) ||
        commerr::Is(normal.error(), udb::ErrNoProviderForEmail)) {
      journal::Debug(c, normal.error());
      return ErrValidateRcptUnknown;
    }
    return commerr::Trace(normal.error());
  }
  if (normal->empty()) return ErrValidateRcptUnknown;
  s.AddRecipient(helpers::utf8::ToLower(*normal));
  return ErrValidateOK;
}

Error Validator::DataSender(const ctx::Context& c, Session& s) const {
  Error e = ValidateSender(c, s);
  if (commerr::Is(e, ErrValidateOK)) return ErrValidateOK;
  return commerr::Trace(e);
}

Error ValidateSender(const ctx::Context& c, Session& s) {
  auto settings = ctx_funcs::GetCtxParams(c);
  const auto& access = settings->SMTP->Access;
  auto hosts = access.FullAllowedHosts.Get(c);
  if (!hosts) return commerr::Trace(hosts.error());
  bool allowed_host = Contains(*hosts, s.sender_ip());
  auto read = s.LocalDomains(c);
  if (!read) return commerr::Trace(read.error());
  const std::vector<std::string>* locals = *read;

  if (s.sender().empty()) {
    auto allow = access.AllowEmptySenderForFullAllowedHosts.Get(c);
    if (!allow) return commerr::Trace(allow.error());
    bool all_local = s.recipients().Len() > 0;
    for (const auto& r : s.recipients().Get())
      all_local = all_local && Contains(*locals, RawDomainOf(r));
    // Bounces to local mailboxes must be taken from anyone; they still meet the checks of
    // an untrusted client below, under the internal sender.
    if ((allowed_host && *allow) || all_local) {
      s.set_sender(util::kInternalSender);
      if (allowed_host && *allow) return ErrValidateOK;
    } else {
      return ErrValidateEmptyEmail;
    }
  }

  auto parsed = ostelmail::ParseAddress(s.sender());
  if (!parsed) {
    journal::Debug(c,
                   fmt::format("parse address ({}) error: {}", s.sender(), parsed.error().Text()));
    return ErrValidateEmailInvalid;
  }
  s.set_sender(helpers::utf8::ToLower(parsed->Address));
  size_t at = s.sender().find('@');
  Checker chk{.sid = s.sid(),
              .ip = s.sender_ip(),
              .port = s.sender_port(),
              .helo = s.helo_host(),
              .lp = s.sender().substr(0, at),
              .domain = RawDomainOf(s.sender())};
  bool internal = s.sender() == util::kInternalSender;
  auto peers = PeerIPs(c, chk.domain);
  if (!peers) return commerr::Trace(peers.error());
  bool peer = Contains(*peers, s.sender_ip());

  if (s.authenticated() && !internal) {
    // A lookup that failed says nothing of the owner: a temporary failure, not "not owned".
    auto owner = plugins::actions::userdb::LoginMailbox(c, s.sender());
    if (!owner) return commerr::Trace(owner.error());
    if (*owner == s.auth_id()) return ErrValidateOK;
    return ErrValidateEmailNotOwnedByUser;
  }
  if (allowed_host) return ErrValidateOK;
  if (Contains(*locals, chk.domain)) {
    if (!migration::Enabled(c)) return ErrValidateAuthRequired;
    if (peer || chk.SpfPass(c, false)) return ErrValidateOK;
    return ErrValidateAuthRequired;
  }
  auto acl = access.BlackWhiteLists.Get(c);
  if (!acl) return commerr::Trace(acl.error());
  if (*acl) {
    if (chk.InWhitelist(c)) return ErrValidateOK;
    if (chk.InBlacklist(c)) return ErrValidateBlacklisted;
  }
  const auto& smtp = *settings->SMTP;
  auto block_spf = smtp.SPF.BlockSpfFailedSenders.Get(c);
  if (!block_spf) return commerr::Trace(block_spf.error());
  // The internal sender has no domain to check by SPF or to greylist.
  if (*block_spf && !internal) {
    auto tolerant = smtp.SPF.AllowSPFNoneOrNeutral.Get(c);
    if (!tolerant) return commerr::Trace(tolerant.error());
    if (!chk.SpfPass(c, *tolerant)) return ErrValidateSpfFailed;
  }
  auto grey = smtp.GreyList.Enable.Get(c);
  if (!grey) return commerr::Trace(grey.error());
  if (*grey && !internal) {
    auto skip = smtp.GreyList.SkipDomains.Get(c);
    if (!skip) return commerr::Trace(skip.error());
    if (!Contains(*skip, chk.domain)) {
      auto listed = chk.Greylisted(c);
      if (!listed) return commerr::Trace(listed.error());
      if (*listed) return ErrValidateGreylisted;
    }
  }
  auto dnsbl = smtp.DNSBL.Enable.Get(c);
  if (!dnsbl) return commerr::Trace(dnsbl.error());
  if (*dnsbl) {
    auto threshold = smtp.DNSBL.ListedAtThreshold.Get(c);
    if (!threshold) return commerr::Trace(threshold.error());
    s.set_dns_blacklisted(chk.DnsBlacklisted(c));
    if (!s.dns_blacklisted().empty() && int64_t(s.dns_blacklisted().size()) >= *threshold)
      return ErrValidateIPDnsBlacklisted;
  }
  return ErrValidateOK;
}

}  // namespace mailengine::smtp
