/*
 * Runs the sender checks and the milter scan for one message. Listed serves both the white and the
 * black list: it checks the client IP first, then the address. SpfPass converts the domain to
 * punycode, runs the SPF check and applies strict or tolerant acceptance. Greylisted takes a
 * sender and IP pair from unknown to grey, and from grey to whitelisted on a retry. MilterScan
 * sends the stored message to the milter and, when the answer changes it, writes the result of
 * Rewrite into a fresh temporary store that replaces the original.
 */
#include "checker/checker.h"

#include <fmt/format.h>

#include "greylist/greylist.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "smtpacl/smtpacl.h"
#include "spf/spf.h"
#include "util/dnsbl.h"
#include "util/idna.h"

namespace checker {
namespace {

// The address is built from the parts as given, with no case change.
std::string Address(const Sender& s) { return s.lp + "@" + s.domain; }

// Because the IP is checked first, a sender listed both by IP and by address is reported by IP
// alone. Only the first hit is journaled.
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

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  // For example, {"a","b"} joined with ", " gives "a, b", and an empty vector gives "".
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Changes the occurrence idx (from 1) of the field name in the header, continuation lines
// dropped; appends the field when there are fewer such fields.
void ChangeField(std::string& header, const milter::ChangeHeader& ch) {
  // Each span runs from the field name to just before the CRLF that ends the field.
  std::vector<std::pair<size_t, size_t>> fields;  // start and end of each field named so
  std::string want = helpers::utf8::AsciiLower(ch.Key);
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find("\r\n", pos);
    // A CRLF followed by a space or tab is a folded continuation, so the span grows past it. In
    // "Received: a\r\n b\r\nSubject: s", the first span ends before the CRLF that precedes
    // Subject.
    while (end != std::string::npos && end + 2 < header.size() &&
           (header[end + 2] == ' ' || header[end + 2] == '\t'))
      end = header.find("\r\n", end + 2);
    if (end == std::string::npos) end = header.size();
    // A line whose first colon lies past its end has no name and never matches. The name is
    // compared exactly as it stands before the colon.
    size_t colon = header.find(':', pos);
    if (colon < end &&
        helpers::utf8::AsciiLower(std::string_view(header).substr(pos, colon - pos)) == want)
      fields.emplace_back(pos, end);
    // Moves past the CRLF; on the last field end equals the header size, so the loop stops.
    pos = end + 2;
  }
  std::string field = ch.Key + ": " + ch.Val;
  // Idx 0 changes nothing when a matching field exists. When there is no match at all, or Idx
  // exceeds the number of matches, the field is appended at the end.
  if (!fields.empty() && fields.size() >= ch.Idx) {
    if (ch.Idx == 0) return;
    auto [start, end] = fields[ch.Idx - 1];
    // The new field uses ch.Key's spelling and drops continuation lines: key "received" at idx 1
    // turns "Received: a\r\n b" into "received: new".
    header.replace(start, end - start, field);
    return;
  }
  header += "\r\n" + field;
}

void ScanLine(const std::string& sender, const std::vector<std::string>& rcpts, int prio,
              std::string_view text) {
  journal::Send(prio, fmt::format("[Milter scanner] (from: [{}] to: [{}]) {}", sender,
                                  Join(rcpts, ", "), text));
}

}  // namespace

std::string Rewrite(std::string_view message, const milter::LastAction& a) {
  // The header is everything before the first blank line, and rest starts at that CRLFCRLF, so the
  // separator is kept. With no blank line, or one at offset 0, the header is empty and the whole
  // message is rest. For "\r\nbody" with X: 1 added, the result is "\r\nX: 1" followed by
  // "\r\nbody".
  size_t split = message.find("\r\n\r\n");
  std::string header;
  std::string_view rest = message;
  if (split != std::string_view::npos && split != 0) {
    header = message.substr(0, split);
    rest = message.substr(split);
  }
  // Additions come before changes, so a change can target a header that was just added.
  for (const auto& [name, value] : a.AddHeaders) header += "\r\n" + name + ": " + value;
  for (const auto& ch : a.ChangeHeaders) ChangeField(header, ch);
  // A new body replaces everything after the header, original blank line included.
  if (!a.Body.empty()) return header + "\r\n\r\n" + a.Body;
  return header + std::string(rest);
}

commerr::Result<ScanResult> MilterScan(const ctx::Context& c, const std::string& sender,
                                       const std::vector<std::string>& recipients,
                                       osteltypes::MessageReaderWriter& store) {
  // Only a failure to read MilterScan itself is returned as an error; failures of the other
  // settings are logged at debug level and the message is accepted.
  auto params = ctx_funcs::GetCtxParams(c);
  auto on = params->SpamAV->MilterScan.Get(c);
  if (!on) return commerr::Err(on.error());
  if (!*on) return ScanResult{};
  auto host = params->SpamAV->MilterHostPort.Get(c);
  auto timeout = params->SpamAV->MilterNetTimeout.Get(c);
  auto name = params->Srv->ServerName.Get(c);
  if (!host || !timeout || !name) {
    commerr::Error err = !host ? host.error() : !timeout ? timeout.error() : name.error();
    journal::Debug(c, fmt::format("milter engine failed: {}", err.Text()));
    return ScanResult{};
  }
  if (auto err = store.ReOpen()) return commerr::Err(err);
  auto bytes = store.ReadAll();
  if (!bytes) return commerr::Err(bytes.error());
  // A limit of 0 would let a silent milter hold the session for ever.
  int64_t secs = *timeout > 0 ? *timeout : 300;
  // A MilterNetTimeout of 0 or of -5 both become 300 seconds, while 30 stays 30.
  milter::MilterConnParams p{*host, *name, std::chrono::seconds(secs)};
  auto answer = milter::CheckMsg(c, p, sender, recipients, *bytes);
  // A failed conversation accepts the message unchanged.
  if (!answer) {
    journal::Debug(c, fmt::format("milter engine failed: {}", answer.error().Text()));
    return ScanResult{};
  }
  ScanLine(sender, recipients, journal::kInfo, "response: " + answer->ResMessage);
  if (!answer->Accept) {
    ScanLine(sender, recipients, journal::kWarning, "was not accepted.");
    // A refused message gets no replacement store.
    return ScanResult{false, nullptr};
  }
  // An accepted answer that asks for no change keeps the received store.
  if (answer->AddHeaders.empty() && answer->ChangeHeaders.empty() && answer->Body.empty())
    return ScanResult{};
  // The temporary store is obtained before the received one is destroyed, so a missing queue or a
  // failed temp store leaves the received message in place.
  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return commerr::Err(osteltypes::ErrNoOpenQueue);
  auto fresh = queue->GetTempReaderWriter(c);
  if (!fresh) return commerr::Err(fresh.error());
  if (auto err = store.Destroy()) return commerr::Err(err);
  if (!answer->AddHeaders.empty()) {
    std::vector<std::string> names;
    for (const auto& h : answer->AddHeaders) names.push_back(h.first);
    ScanLine(sender, recipients, journal::kInfo, "add headers: " + Join(names, ", "));
  }
  if (!answer->ChangeHeaders.empty()) {
    std::vector<std::string> changes;
    for (const auto& h : answer->ChangeHeaders)
      changes.push_back(fmt::format("{} (#{})", h.Key, h.Idx));
    ScanLine(sender, recipients, journal::kInfo, "change headers: " + Join(changes, ", "));
  }
  if (!answer->Body.empty()) ScanLine(sender, recipients, journal::kInfo, "body modified");
  // The rewrite works from the bytes read before the received store was destroyed.
  std::string out = Rewrite(*bytes, *answer);
  auto w = (*fresh)->Write(out.data(), out.size());
  if (!w) return commerr::Err(w.error());
  return ScanResult{true, *fresh};
}

bool InWhitelist(const ctx::Context& c, const Sender& s) { return Listed(c, s, true); }
bool InBlacklist(const ctx::Context& c, const Sender& s) { return Listed(c, s, false); }

// Uses a resolver with default options; if it cannot be created, the check counts as failed.
bool SpfPass(const ctx::Context& c, const Sender& s, bool tolerant) {
  auto resolver = dns::NewResolver({});
  if (!resolver) {
    journal::Debug(c, resolver.error());
    return false;
  }
  return SpfPass(c, **resolver, s, tolerant);
}

bool SpfPass(const ctx::Context& c, dns::Resolver& resolver, const Sender& s, bool tolerant) {
  // A domain that cannot be converted fails at once, with no SPF query and no warning line.
  auto ascii = util::IdnaDomainToPunycode(s.domain);
  if (!ascii) {
    journal::Debug(c, ascii.error());
    return false;
  }
  std::string sender = s.lp + "@" + *ascii;
  // When the domain changes under conversion, the journal shows the Unicode domain next to its
  // ASCII form instead of the address.
  std::string shown =
      *ascii == s.domain ? fmt::format("({})", sender) : fmt::format("({} [{}])", s.domain, *ascii);
  spf::Outcome o = spf::CheckHost(c, resolver, s.ip, s.helo, sender);
  std::string_view name = spf::Name(o.result);
  journal::Debug(c, fmt::format("SPF check for host({}) and sender{}. Helo: ({}) result: {}", s.ip,
                                shown, s.helo, name));
  // Pass always passes. Tolerant mode also passes None, and Neutral unless explicitNeutral is set.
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
  // A whitelisted pair is accepted and its record refreshed.
  if (g->Whitelisted(c, s.ip, from)) {
    if (auto err = g->RefreshWhitelist(c, s.ip, from)) return commerr::Err(err);
    return false;
  }
  // A pair seen for the first time is recorded as grey and refused.
  if (!g->Greylisted(c, s.ip, from)) {
    if (auto err = g->AddInGrey(c, s.ip, from)) return commerr::Err(err);
    journal::Send(journal::kInfo,
                  fmt::format("[Greylist SID={}] Sender greylisted. {} [{}]", s.sid, from, s.ip));
    return true;
  }
  // A pair already grey is accepted and moved to the whitelist, so later attempts take the first
  // branch.
  if (auto err = g->MoveToWhitelist(c, s.ip, from)) return commerr::Err(err);
  journal::Send(journal::kInfo,
                fmt::format("[Greylist SID={}] Sender whitelisted. {} [{}]", s.sid, from, s.ip));
  return false;
}

// The context is not used; the lookup depends only on the client IP.
std::vector<std::string> DnsBlacklisted(const ctx::Context&, const Sender& s) {
  return util::GetListedAt(s.ip);
}

}  // namespace checker
