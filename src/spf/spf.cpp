/*
 * Evaluates SPF for a client address, HELO name and sender. CheckHost normalizes the sender and
 * address and builds one Evaluator. Its Check fetches the domain's TXT records, picks the single
 * "v=spf1" record and validates it with ParseRecord and ParseTerm. It then tries the mechanisms in
 * order, expanding macros and querying DNS, and returns the qualifier's result on the first match.
 * include and redirect recurse into Check on the same Evaluator, so the limits on DNS-querying
 * terms and void lookups cover the whole evaluation.
 */
#include "spf/spf.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "libs/helpers/utf8/utf8.h"

namespace spf {
namespace {

// At most 10 DNS-querying terms in all, including nested ones. A third void lookup gives
// PermError. At most 10 MX hosts are allowed, and at most 10 PTR names are checked.
constexpr int kMaxLookupTerms = 10;
constexpr int kMaxVoidLookups = 2;
constexpr int kMaxMx = 10;
constexpr int kMaxPtrNames = 10;

bool IsAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// b holds the address bytes in network order as inet_pton writes them, and an IPv4 address uses
// only the first 4.
struct Ip {
  int bits = 0;  // 0: none, 32 or 128
  std::array<unsigned char, 16> b{};
};

// family 4 or 6 restricts the parse, and any other value tries IPv4 then IPv6. Text over 63
// characters is rejected before copying.
std::optional<Ip> ParseIp(std::string_view text, int family) {
  if (text.empty() || text.size() > 63) return std::nullopt;
  std::string s(text);
  Ip ip;
  if (family != 6 && inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.bits = 32;
    return ip;
  }
  if (family != 4 && inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

// Compares whole bytes first, then the top bits of the next byte. For prefix 20, full = 2 and rest
// = 4, so the mask 0xF0 compares the high half of byte 2. Different families never match.
bool InBlock(const Ip& base, int prefix, const Ip& ip) {
  if (base.bits == 0 || base.bits != ip.bits) return false;
  int full = prefix / 8, rest = prefix % 8;
  for (int i = 0; i < full; ++i)
    if (base.b[i] != ip.b[i]) return false;
  if (rest) {
    // 0xFF << 4 is 0xFF0, and the cast keeps 0xF0.
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((base.b[full] & mask) != (ip.b[full] & mask)) return false;
  }
  return true;
}

// A CIDR length after '/' in text: digits only, no leading zero, at most max.
bool ParseLen(std::string_view text, int max, int& out) {
  // "0" is accepted, but "08" and anything over three digits are rejected.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int v = 0;
  for (char ch : text) {
    if (!IsDigit(ch)) return false;
    v = v * 10 + (ch - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Macro syntax (RFC 7208 section 7.1); exp allows c, r and t as well.
bool ValidMacroString(std::string_view s, bool exp) {
  // Outside escapes, only printable non-space ASCII passes, plus spaces in exp. Each '%' must be
  // "%%", "%_", "%-" or "%{" followed by a letter, up to three digits, an optional r and
  // delimiters, then "}". For example, "%{ir}.example" passes and "%{x}" fails.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x21 || ch > 0x7E) {
      if (!(exp && ch == ' ')) return false;
      continue;
    }
    if (ch != '%') continue;
    if (++i >= s.size()) return false;
    char n = s[i];
    if (n == '%' || n == '_' || n == '-') continue;
    if (n != '{' || ++i >= s.size()) return false;
    char letter = static_cast<char>(helpers::utf8::AsciiLower(std::string_view(&s[i], 1))[0]);
    if (std::string_view("slodiphv").find(letter) == std::string_view::npos &&
        !(exp && std::string_view("crt").find(letter) != std::string_view::npos))
      return false;
    ++i;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    if (digits > 3) return false;
    if (i < s.size() && (s[i] == 'r' || s[i] == 'R')) ++i;
    while (i < s.size() && std::string_view(".-+,/_=").find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size() || s[i] != '}') return false;
  }
  return true;
}

// A modifier name must start with a letter and then contain only letters, digits, '-', '_' and
// '.'.
bool ValidName(std::string_view name) {
  if (name.empty() || !IsAlpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return IsAlpha(ch) || IsDigit(ch) || ch == '-' || ch == '_' || ch == '.';
  });
}

// "name=value" with a valid name is a modifier, with qualifier 0. Anything else is a mechanism
// with an optional leading qualifier. Returns false on any syntax error.
bool ParseTerm(std::string_view t, Term& term) {
  size_t eq = t.find('=');
  if (eq != std::string_view::npos && ValidName(t.substr(0, eq))) {
    term.qualifier = 0;
    term.name = helpers::utf8::AsciiLower(t.substr(0, eq));
    term.value = std::string(t.substr(eq + 1));
    term.hasValue = true;
    bool exp = term.name == "exp";
    // Only exp values may use c, r, t and spaces, and other modifiers must pass the plain macro
    // syntax.
    return ValidMacroString(term.value, false) || (exp && ValidMacroString(term.value, true));
  }
  if (!t.empty() && std::string_view("+-~?").find(t[0]) != std::string_view::npos) {
    term.qualifier = t[0];
    t.remove_prefix(1);
  }
  size_t end = 0;
  while (end < t.size() && (IsAlpha(t[end]) || IsDigit(t[end]))) ++end;
  term.name = helpers::utf8::AsciiLower(t.substr(0, end));
  std::string_view rest = t.substr(end);
  const std::string& n = term.name;
  if (n == "all") return rest.empty();
  if (n == "ip4" || n == "ip6") {
    if (rest.empty() || rest[0] != ':') return false;
    rest.remove_prefix(1);
    size_t slash = rest.find('/');
    term.value = std::string(rest.substr(0, slash));
    term.hasValue = true;
    int fam = n == "ip4" ? 4 : 6;
    if (!ParseIp(term.value, fam)) return false;
    if (slash == std::string_view::npos) return true;
    return ParseLen(rest.substr(slash + 1), fam == 4 ? 32 : 128,
                    fam == 4 ? term.cidr4 : term.cidr6);
  }
  // a, mx and ptr may omit the domain, include and exists need one, and any other mechanism name
  // rejects the record.
  bool domainOptional = n == "a" || n == "mx" || n == "ptr";
  if (!domainOptional && n != "include" && n != "exists") return false;
  // The domain-spec runs to the dual CIDR length (a and mx only).
  std::string_view cidr;
  if (n == "a" || n == "mx") {
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      cidr = rest.substr(slash);
      rest = rest.substr(0, slash);
    }
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() == 1) return false;
    term.value = std::string(rest.substr(1));
    term.hasValue = true;
    if (!ValidMacroString(term.value, false)) return false;
  } else if (!domainOptional) {
    return false;
  }
  if (!cidr.empty()) {
    // "/n", "//m" or "/n//m".
    size_t dbl = cidr.find("//");
    // "/24//64" gives dbl = 3, v4 "24" and cidr6 64. "//64" gives dbl = 0, so v4 is cleared. A
    // bare "/" leaves neither and is rejected below.
    std::string_view v4 = dbl == std::string_view::npos ? cidr.substr(1) : cidr.substr(1, dbl - 1);
    if (dbl == 0) v4 = {};
    if (!v4.empty() && !ParseLen(v4, 32, term.cidr4)) return false;
    if (dbl != std::string_view::npos && !ParseLen(cidr.substr(dbl + 2), 128, term.cidr6))
      return false;
    if (v4.empty() && dbl == std::string_view::npos) return false;
  }
  return true;
}

// Holds one check's inputs and its counters. One instance serves a whole CheckHost, so terms_ and
// voids_ accumulate across include and redirect.
class Evaluator {
 public:
  Evaluator(const ctx::Context& c, dns::Resolver& r, std::optional<Ip> ip, std::string ipText,
            std::string helo, std::string sender)
      : c_(c),
        r_(r),
        ip_(ip),
        ipText_(std::move(ipText)),
        helo_(std::move(helo)),
        sender_(std::move(sender)) {
    // The sender is split at its last '@', which CheckHost always supplies.
    size_t at = sender_.rfind('@');
    lp_ = sender_.substr(0, at);
    senderDomain_ = sender_.substr(at + 1);
  }

  Outcome Check(const std::string& domain, int depth);

 private:
  enum class Lookup { Ok, Void, Error };

  // Whether the limits allow one more DNS-querying term.
  bool Count() { return ++terms_ <= kMaxLookupTerms; }

  Lookup Addrs(const std::string& name, bool v6, std::vector<std::string>& out) {
    auto r = v6 ? r_.LookupAAAA(c_, name) : r_.LookupA(c_, name);
    return Classify(r, out);
  }

  // NXDOMAIN, no data or an empty answer count as a void lookup, and any other error is
  // Lookup::Error.
  template <class T>
  Lookup Classify(commerr::Result<std::vector<T>>& r, std::vector<T>& out) {
    if (!r) {
      if (commerr::Is(r.error(), dns::ErrNotFound) || commerr::Is(r.error(), dns::ErrNoData))
        return Void();
      return Lookup::Error;
    }
    out = std::move(*r);
    return out.empty() ? Void() : Lookup::Ok;
  }

  Lookup Void() {
    ++voids_;
    return Lookup::Void;
  }
  // Exceeded at the third void lookup.
  bool VoidsExceeded() const { return voids_ > kMaxVoidLookups; }

  bool Expand(std::string_view macro, const std::string& domain, std::string& out);
  bool MatchAddrs(const std::vector<std::string>& addrs, const Term& t) const;

  const ctx::Context& c_;
  dns::Resolver& r_;
  std::optional<Ip> ip_;
  std::string ipText_, helo_, sender_, lp_, senderDomain_;
  int terms_ = 0, voids_ = 0;
};

// Needs a dot, at most 253 characters, and labels of 1 to 63 characters once a trailing dot is
// dropped. For example, "a..b" fails.
bool ValidDomain(std::string_view d) {
  if (d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  size_t start = 0;
  while (start <= d.size()) {
    size_t dot = d.find('.', start);
    size_t len = (dot == std::string_view::npos ? d.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Expects a macro that passed ValidMacroString in ParseTerm, since it reads the characters after
// '%' and '{' without checking the end.
bool Evaluator::Expand(std::string_view macro, const std::string& domain, std::string& out) {
  out.clear();
  for (size_t i = 0; i < macro.size(); ++i) {
    if (macro[i] != '%') {
      out += macro[i];
      continue;
    }
    char n = macro[++i];
    if (n == '%') out += '%';
    if (n == '_') out += ' ';
    if (n == '-') out += "%20";
    if (n != '{') continue;
    char letter = macro[++i];
    // An upper-case letter asks for the expanded value to be URL-escaped.
    bool escape = letter >= 'A' && letter <= 'Z';
    std::string value;
    switch (helpers::utf8::AsciiLower(std::string_view(&letter, 1))[0]) {
      case 's':
        value = sender_;
        break;
      case 'l':
        value = lp_;
        break;
      case 'o':
        value = senderDomain_;
        break;
      case 'd':
        value = domain;
        break;
      case 'h':
        value = helo_;
        break;
      // No validated name is looked up for "p", which RFC 7208 advises against.
      case 'p':
        value = "unknown";
        break;
      case 'v':
        value = ip_ && ip_->bits == 128 ? "ip6" : "in-addr";
        break;
      case 'i':
        // An IPv6 client expands to 32 dot-separated hex digits, so a first byte 0x20 gives "2.0".
        if (ip_ && ip_->bits == 128) {
          for (int k = 0; k < 16; ++k)
            value += fmt::format("{}{:x}.{:x}", k ? "." : "", ip_->b[k] >> 4, ip_->b[k] & 0xF);
        } else if (ip_) {
          value = fmt::format("{}.{}.{}.{}", ip_->b[0], ip_->b[1], ip_->b[2], ip_->b[3]);
        }
        break;
      default:
        return false;
    }
    ++i;
    int keep = 0;
    while (IsDigit(macro[i])) keep = keep * 10 + (macro[i++] - '0');
    // A digit run that parses to 0 is rejected.
    if (keep == 0 && IsDigit(macro[i - 1])) return false;
    bool reverse = false;
    if (macro[i] == 'r' || macro[i] == 'R') reverse = true, ++i;
    std::string delims;
    while (macro[i] != '}') delims += macro[i++];
    if (delims.empty()) delims = ".";
    // Splits on the delimiters, reverses if asked and keeps the rightmost parts. For example,
    // "%{d2}" with domain "mail.example.org" gives "example.org". "%{dr2}" reverses to org,
    // example, mail and keeps "example.mail".
    std::vector<std::string> parts(1);
    for (char ch : value) {
      if (delims.find(ch) != std::string::npos)
        parts.emplace_back();
      else
        parts.back() += ch;
    }
    if (reverse) std::reverse(parts.begin(), parts.end());
    if (keep > 0 && static_cast<size_t>(keep) < parts.size())
      parts.erase(parts.begin(), parts.end() - keep);
    std::string joined;
    for (size_t k = 0; k < parts.size(); ++k) joined += (k ? "." : "") + parts[k];
    if (escape) {
      std::string esc;
      for (unsigned char ch : joined) {
        // Unreserved characters stay as they are, and others become %XX, so '@' becomes "%40".
        if (IsAlpha(ch) || IsDigit(ch) ||
            std::string_view("-._~").find(ch) != std::string_view::npos)
          esc += static_cast<char>(ch);
        else
          esc += fmt::format("%{:02X}", ch);
      }
      joined = esc;
    }
    out += joined;
  }
  // Over-long names lose labels on the left until they fit.
  while (out.size() > 253) {
    size_t dot = out.find('.');
    if (dot == std::string::npos) return false;
    out.erase(0, dot + 1);
  }
  return true;
}

// Answers are parsed in the client's family, and the prefix defaults to the full length when the
// term's CIDR is negative.
bool Evaluator::MatchAddrs(const std::vector<std::string>& addrs, const Term& t) const {
  if (!ip_) return false;
  for (const std::string& a : addrs) {
    auto base = ParseIp(a, ip_->bits == 32 ? 4 : 6);
    if (!base) continue;
    int prefix = ip_->bits == 32 ? (t.cidr4 < 0 ? 32 : t.cidr4) : (t.cidr6 < 0 ? 128 : t.cidr6);
    if (InBlock(*base, prefix, *ip_)) return true;
  }
  return false;
}

// The domain is lowered and loses a trailing dot. An invalid domain or one with no SPF record
// gives None, and a lookup failure other than NXDOMAIN or no data gives TempError.
Outcome Evaluator::Check(const std::string& domainIn, int depth) {
  std::string domain = helpers::utf8::AsciiLower(domainIn);
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!ValidDomain(domain)) return {Result::None};
  auto txt = r_.LookupTXT(c_, domain);
  if (!txt) {
    if (commerr::Is(txt.error(), dns::ErrNotFound) || commerr::Is(txt.error(), dns::ErrNoData))
      return {Result::None};
    return {Result::TempError};
  }
  std::string record;
  int found = 0;
  for (const std::string& t : *txt) {
    // The record must start "v=spf1", in any case, followed by a space or the end, so "v=spf10" is
    // skipped.
    if (t.size() < 6 || helpers::utf8::AsciiLower(t.substr(0, 6)) != "v=spf1") continue;
    if (t.size() > 6 && t[6] != ' ') continue;
    ++found;
    record = t;
  }
  if (found == 0) return {Result::None};
  // Two or more SPF records are a PermError.
  if (found > 1) return {Result::PermError};
  std::vector<Term> terms;
  if (!ParseRecord(record, terms)) return {Result::PermError};

  // The redirect is used only after no mechanism matched. ParseRecord already rejects a second
  // redirect.
  const Term* redirect = nullptr;
  for (const Term& t : terms)
    if (t.qualifier == 0 && t.name == "redirect") redirect = &t;

  for (const Term& t : terms) {
    if (t.qualifier == 0) continue;
    bool match = false;
    std::string target = domain;
    // Every term with a value except ip4 and ip6 has its domain-spec expanded. Without a value,
    // the target is the current domain.
    if (t.hasValue && t.name != "ip4" && t.name != "ip6") {
      if (!Expand(t.value, domain, target)) return {Result::PermError};
    }
    const std::string& n = t.name;
    if (n == "all") {
      match = true;
    } else if (n == "ip4" || n == "ip6") {
      auto base = ParseIp(t.value, n == "ip4" ? 4 : 6);
      int prefix = n == "ip4" ? (t.cidr4 < 0 ? 32 : t.cidr4) : (t.cidr6 < 0 ? 128 : t.cidr6);
      match = ip_ && base && InBlock(*base, prefix, *ip_);
    } else if (n == "include") {
      // A TempError from the included domain passes through, and PermError or None become
      // PermError. Only Pass matches, so Fail, SoftFail and Neutral just move on to the next term.
      if (!Count()) return {Result::PermError};
      Outcome sub = Check(target, depth + 1);
      if (sub.result == Result::TempError) return sub;
      if (sub.result == Result::PermError || sub.result == Result::None) return {Result::PermError};
      match = sub.result == Result::Pass;
    } else if (n == "a" || n == "exists") {
      if (!Count()) return {Result::PermError};
      std::vector<std::string> addrs;
      // a queries AAAA only for an IPv6 client, while exists always queries A and matches on any
      // address.
      bool v6 = n == "a" && ip_ && ip_->bits == 128;
      Lookup l = Addrs(target, v6, addrs);
      if (l == Lookup::Error) return {Result::TempError};
      if (VoidsExceeded()) return {Result::PermError};
      match = n == "exists" ? l == Lookup::Ok : MatchAddrs(addrs, t);
    } else if (n == "mx") {
      if (!Count()) return {Result::PermError};
      auto mx = r_.LookupMX(c_, target);
      std::vector<dns::MX> hosts;
      Lookup l = Classify(mx, hosts);
      if (l == Lookup::Error) return {Result::TempError};
      if (VoidsExceeded()) return {Result::PermError};
      // Each MX host's address lookup is not counted as a term, but a void answer still counts
      // toward the void limit.
      if (hosts.size() > static_cast<size_t>(kMaxMx)) return {Result::PermError};
      for (const dns::MX& h : hosts) {
        std::vector<std::string> addrs;
        Lookup la = Addrs(h.Host, ip_ && ip_->bits == 128, addrs);
        if (la == Lookup::Error) return {Result::TempError};
        if (VoidsExceeded()) return {Result::PermError};
        if (MatchAddrs(addrs, t)) {
          match = true;
          break;
        }
      }
    } else if (n == "ptr") {
      if (!Count()) return {Result::PermError};
      if (ip_) {
        auto names = r_.LookupPTR(c_, ipText_);
        std::vector<std::string> list;
        Lookup l = Classify(names, list);
        if (VoidsExceeded()) return {Result::PermError};
        if (l == Lookup::Ok) {
          // Only the first 10 PTR names are checked.
          if (list.size() > static_cast<size_t>(kMaxPtrNames)) list.resize(kMaxPtrNames);
          std::string want = helpers::utf8::AsciiLower(target);
          for (const std::string& name : list) {
            std::string ln = helpers::utf8::AsciiLower(name);
            // A name counts if it equals the target or ends in "." plus the target.
            // mail.example.org matches example.org, but badexample.org does not.
            if (ln != want && !(ln.size() > want.size() &&
                                ln.compare(ln.size() - want.size(), want.size(), want) == 0 &&
                                ln[ln.size() - want.size() - 1] == '.'))
              continue;
            std::vector<std::string> addrs;
            // Errors while validating a name only make that name not count.
            if (Addrs(name, ip_->bits == 128, addrs) != Lookup::Ok) continue;
            // A fresh Term is used so that the ptr term's own values play no part in the address
            // comparison.
            Term exact;
            if (MatchAddrs(addrs, exact)) {
              match = true;
              break;
            }
          }
        }
      }
    }
    if (!match) continue;
    // A matched '+' or no qualifier gives Pass. A matched '?' gives Neutral with true, while the
    // fall-through Neutral at the end carries false.
    switch (t.qualifier) {
      case '-':
        return {Result::Fail};
      case '~':
        return {Result::SoftFail};
      case '?':
        return {Result::Neutral, true};
      default:
        return {Result::Pass};
    }
  }
  // The redirect counts as a lookup term, and a target with no SPF record is a PermError.
  if (redirect) {
    if (!Count()) return {Result::PermError};
    std::string target;
    if (!Expand(redirect->value, domain, target)) return {Result::PermError};
    Outcome sub = Check(target, depth + 1);
    if (sub.result == Result::None) return {Result::PermError};
    return sub;
  }
  return {Result::Neutral, false};
}

}  // namespace

// Returns the lower-case result names, and a value outside the enum reads as "permerror".
std::string_view Name(Result r) {
  switch (r) {
    case Result::None:
      return "none";
    case Result::Neutral:
      return "neutral";
    case Result::Pass:
      return "pass";
    case Result::Fail:
      return "fail";
    case Result::SoftFail:
      return "softfail";
    case Result::TempError:
      return "temperror";
    case Result::PermError:
      return "permerror";
  }
  return "permerror";
}

// Terms are split on spaces. "v=spf1a" fails because the first term starts without a space. A
// second redirect or exp modifier rejects the record.
bool ParseRecord(std::string_view record, std::vector<Term>& terms) {
  terms.clear();
  if (record.size() < 6 || helpers::utf8::AsciiLower(record.substr(0, 6)) != "v=spf1") return false;
  record.remove_prefix(6);
  bool redirect = false, exp = false;
  size_t i = 0;
  while (i < record.size()) {
    if (record[i] == ' ') {
      ++i;
      continue;
    }
    if (i == 0) return false;  // the version needs a space after it
    size_t end = record.find(' ', i);
    if (end == std::string_view::npos) end = record.size();
    Term t;
    if (!ParseTerm(record.substr(i, end - i), t)) return false;
    if (t.qualifier == 0 && t.name == "redirect" && std::exchange(redirect, true)) return false;
    if (t.qualifier == 0 && t.name == "exp" && std::exchange(exp, true)) return false;
    terms.push_back(std::move(t));
    i = end;
  }
  return true;
}

Outcome CheckHost(const ctx::Context& c, dns::Resolver& resolver, const std::string& ip,
                  const std::string& helo, const std::string& sender) {
  std::string from = sender;
  size_t at = from.rfind('@');
  if (at == std::string::npos)
    from = "postmaster@" + from;
  else if (at == 0)
    from = "postmaster" + from;
  auto parsed = ParseIp(ip, 0);
  // An IPv4 address written in IPv6 form is the IPv4 address.
  if (parsed && parsed->bits == 128) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped, kMapped + 12, parsed->b.begin())) {
      Ip v4;
      v4.bits = 32;
      std::copy(parsed->b.begin() + 12, parsed->b.end(), v4.b.begin());
      parsed = v4;
    }
  }
  // The original address text is kept for the PTR query.
  Evaluator ev(c, resolver, parsed, ip, helo, from);
  return ev.Check(from.substr(from.rfind('@') + 1), 0);
}

}  // namespace spf
