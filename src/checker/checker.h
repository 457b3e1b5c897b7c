// The sender checks of one message that look outside the session: the SMTP white and black
// lists, SPF, greylisting and the DNS blocklists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/dns/resolver.h"
#include "libs/osteltypes/message_rw.h"
#include "milter/milter.h"

namespace checker {

// What the checks know of the sender: session id, client IP (no brackets), HELO name,
// and the sender's local part and Unicode domain, both lower case.
struct Sender {
  std::string sid;
  std::string ip;
  std::string helo;
  std::string lp;
  std::string domain;
};

// Whether the client IP, else the sender, is on the white (black) list; writes the
// journal line of the hit.
bool InWhitelist(const ctx::Context& c, const Sender& s);
bool InBlacklist(const ctx::Context& c, const Sender& s);

// Whether the sender passes SPF; tolerant lets none and the default neutral pass too.
bool SpfPass(const ctx::Context& c, const Sender& s, bool tolerant);
bool SpfPass(const ctx::Context& c, dns::Resolver& resolver, const Sender& s, bool tolerant);

// Whether this attempt is refused by greylisting; a store failure is an error.
commerr::Result<bool> Greylisted(const ctx::Context& c, const Sender& s);

// The blocklist zones that list the client IP, in zone order.
std::vector<std::string> DnsBlacklisted(const ctx::Context& c, const Sender& s);

// The milter scan of a received message: whether it is accepted, and the store that
// replaces the received one (null: keep it). With MilterScan off, or when the conversation
// fails, the message is accepted unchanged; failures of the rewrite are errors.
struct ScanResult {
  bool accepted = true;
  std::shared_ptr<osteltypes::MessageReaderWriter> replacement;
};
commerr::Result<ScanResult> MilterScan(const ctx::Context& c, const std::string& sender,
                                       const std::vector<std::string>& recipients,
                                       osteltypes::MessageReaderWriter& store);

// The message rewritten as the milter's answer asks: headers added, changed, body replaced.
std::string Rewrite(std::string_view message, const milter::LastAction& a);

}  // namespace checker
