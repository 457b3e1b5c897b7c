/*
 * Connects the intake to the shared checker. Each Checker method packs the session's fields (all
 * but port) into a checker Sender and forwards it to the check of the same name. MilterScan
 * forwards the message and maps the result to one of three outcomes: a traced error,
 * ErrValidateMilterScanDiscard when the scan does not accept the message, or ErrValidateOK. It
 * also swaps the caller's store for any replacement the scan returns.
 */
#include "mailengine/smtp/checks.h"

#include "checker/checker.h"
#include "mailengine/smtp/session.h"

namespace mailengine::smtp {

namespace {
::checker::Sender Of(const Checker& k) { return {k.sid, k.ip, k.helo, k.lp, k.domain}; }
}  // namespace
bool Checker::SpfPass(const ctx::Context& c, bool tolerant) const {
  return ::checker::SpfPass(c, Of(*this), tolerant);
}
bool Checker::InWhitelist(const ctx::Context& c) const {
  return ::checker::InWhitelist(c, Of(*this));
}
bool Checker::InBlacklist(const ctx::Context& c) const {
  return ::checker::InBlacklist(c, Of(*this));
}
commerr::Result<bool> Checker::Greylisted(const ctx::Context& c) const {
  return ::checker::Greylisted(c, Of(*this));
}
std::vector<std::string> Checker::DnsBlacklisted(const ctx::Context& c) const {
  return ::checker::DnsBlacklisted(c, Of(*this));
}

commerr::Error MilterScan(const ctx::Context& c,
                          std::shared_ptr<osteltypes::MessageReaderWriter>& store,
                          const std::string& sender, const std::vector<std::string>& recipients) {
  auto scan = ::checker::MilterScan(c, sender, recipients, *store);
  if (!scan) return commerr::Trace(scan.error());
  if (!scan->accepted) return ErrValidateMilterScanDiscard;
  if (scan->replacement) store = scan->replacement;
  return ErrValidateOK;
}

}  // namespace mailengine::smtp
