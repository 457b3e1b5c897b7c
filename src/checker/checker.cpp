#include "checker/checker.h"

#include <fmt/format.h>

#include "greylist/greylist.h"
#include "libs/journal/journal.h"
#include "smtpacl/smtpacl.h"
#include "spf/spf.h"
#include "util/idna.h"
#include "util/dnsbl.h"

namespace checker {
namespace {

std::string Address(const Sender& s) { return s.lp + "@" + s.domain; }

bool Listed(const ctx::Context& c, const Sender& s, bool white) {
  const char* tag = white ? "Whitelist" : "Blacklist";
  const char* word = white ? "whitelisted" : "blacklisted";
  int prio = white ? journal::kInfo : journal::kWarning;
  bool ip = white ? smtpacl::IsIPWhitelisted(c, s.ip) : smtpacl::IsIPBlacklisted(c, s.ip);
  if (ip) {
    journal::Send(prio, fmt::format("[{} SID={}] Sender server IP={} {}", tag, s.sid, s.ip, word));
    return true;
  }
  std::string from = Address(s);
  bool sender =
      white ? smtpacl::IsSenderWhitelisted(c, from) : smtpacl::IsSenderBlacklisted(c, from);
  if (sender) {
    journal::Send(prio, fmt::format("[{} SID={}] Sender email={} {}", tag, s.sid, from, word));
    return true;
  }
  return false;
}

}  // namespace

bool InWhitelist(const ctx::Context& c, const Sender& s) { return Listed(c, s, true); }
bool InBlacklist(const ctx::Context& c, const Sender& s) { return Listed(c, s, false); }

bool SpfPass(const ctx::Context& c, const Sender& s, bool tolerant) {
  auto resolver = dns::NewResolver({});
  if (!resolver) {
    journal::Debug(c, resolver.error());
    return false;
  }
  return SpfPass(c, **resolver, s, tolerant);
}

bool SpfPass(const ctx::Context& c, dns::Resolver& resolver, const Sender& s, bool tolerant) {
  auto ascii = util::IdnaDomainToPunycode(s.domain);
  if (!ascii) {
    journal::Debug(c, ascii.error());
    return false;
  }
  std::string sender = s.lp + "@" + *ascii;
  std::string shown = *ascii == s.domain ? fmt::format("({})", sender)
                                         : fmt::format("({} [{}])", s.domain, *ascii);
  spf::Outcome o = spf::CheckHost(c, resolver, s.ip, s.helo, sender);
  std::string_view name = spf::Name(o.result);
  journal::Debug(c, fmt::format("SPF check for host({}) and sender{}. Helo: ({}) result: {}", s.ip,
                                shown, s.helo, name));
  bool pass = o.result == spf::Result::Pass ||
              (tolerant && (o.result == spf::Result::None ||
                            (o.result == spf::Result::Neutral && !o.explicitNeutral)));
  if (!pass)
    journal::Send(journal::kWarning,
                  fmt::format("[SMTP session SID={}] SPF check failed. Host: ({}), sender: {}, "
                              "helo: ({}), result: ({})",
                              s.sid, s.ip, shown, s.helo, name));
  return pass;
}

commerr::Result<bool> Greylisted(const ctx::Context& c, const Sender& s) {
  auto g = greylist::NewGreylist(c);
  if (!g) return commerr::Err(g.error());
  std::string from = Address(s);
  if (g->Whitelisted(c, s.ip, from)) {
    if (auto err = g->RefreshWhitelist(c, s.ip, from)) return commerr::Err(err);
    return false;
  }
  if (!g->Greylisted(c, s.ip, from)) {
    if (auto err = g->AddInGrey(c, s.ip, from)) return commerr::Err(err);
    journal::Send(journal::kInfo, fmt::format("[Greylist SID={}] Sender greylisted. {} [{}]",
                                              s.sid, from, s.ip));
    return true;
  }
  if (auto err = g->MoveToWhitelist(c, s.ip, from)) return commerr::Err(err);
  journal::Send(journal::kInfo, fmt::format("[Greylist SID={}] Sender whitelisted. {} [{}]",
                                            s.sid, from, s.ip));
  return false;
}

std::vector<std::string> DnsBlacklisted(const ctx::Context&, const Sender& s) {
  return util::GetListedAt(s.ip);
}

}  // namespace checker
