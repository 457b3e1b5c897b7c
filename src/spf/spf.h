// The SPF check of RFC 7208 (check_host) over dns::Resolver, with the limits of section
// 4.6.4 so that a hostile record cannot make a caller do unbounded lookups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/dns/resolver.h"

namespace spf {

enum class Result { None, Neutral, Pass, Fail, SoftFail, TempError, PermError };

// "none", "neutral", "pass", "fail", "softfail", "temperror", "permerror".
std::string_view Name(Result r);

struct Outcome {
  Result result = Result::None;
  // A neutral result that came from a matching "?" mechanism rather than from the
  // record's default.
  bool explicitNeutral = false;
};

// check_host for the client ip (empty or unreadable: no address matches), the HELO name
// and the sender ("lp@domain", ASCII domain; a sender without "@" is "postmaster@" it).
Outcome CheckHost(const ctx::Context& c, dns::Resolver& resolver, const std::string& ip,
                  const std::string& helo, const std::string& sender);

// One term of a record as read; exposed for the parser's fuzz target.
struct Term {
  char qualifier = '+';  // '+', '-', '~', '?'; 0 for a modifier
  std::string name;      // lowered mechanism or modifier name
  std::string value;     // the domain-spec or argument after ':' or '=' (may hold macros)
  int cidr4 = -1, cidr6 = -1;
  bool hasValue = false;
};

// The terms of a record ("v=spf1 ..."); false when the record does not parse.
bool ParseRecord(std::string_view record, std::vector<Term>& terms);

}  // namespace spf
