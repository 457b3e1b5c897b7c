#include "mailengine/smtp/checks.h"

#include "mailengine/smtp/session.h"

namespace mailengine::smtp {

bool checker::SpfPass(const ctx::Context&, bool) const { return true; }
bool checker::InWhitelist(const ctx::Context&) const { return false; }
bool checker::InBlacklist(const ctx::Context&) const { return false; }
commerr::Result<bool> checker::Greylisted(const ctx::Context&) const { return false; }
std::vector<std::string> checker::DnsBlacklisted(const ctx::Context&) const { return {}; }

commerr::Error AddressRulesProcess(const ctx::Context&, std::string&, helpers::StringSet&) {
  return {};
}

commerr::Error MilterScan(const ctx::Context&, std::shared_ptr<osteltypes::MessageReaderWriter>&,
                          const std::string&, const std::vector<std::string>&) {
  return ErrValidateOK;
}

commerr::Result<ModerationRelease> TryGetModeratedMsgSender(const ctx::Context&,
                                                            const osteltypes::ImapMessage&,
                                                            const std::string&) {
  return ModerationRelease{};
}

commerr::Error DeleteModeratedMsgSender(const ctx::Context&, int64_t) { return {}; }

commerr::Result<OutgoingRulesResult> OutgoingRulesProcess(const ctx::Context&, const std::string&,
                                                          const std::string&,
                                                          osteltypes::QueueMessage&,
                                                          const osteltypes::ImapMessage&,
                                                          const std::string& heldSender) {
  OutgoingRulesResult r;
  r.moderatedSender = heldSender;
  return r;
}

}  // namespace mailengine::smtp
