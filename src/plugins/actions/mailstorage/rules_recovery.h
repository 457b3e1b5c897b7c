// Per-domain state kept in the mail-storage plugin: the global incoming and outgoing rules,
// the recovery of deleted messages, and the daily counters of sent messages. Each facade
// finds the domain's plugin by exact domain (getPluginByMailDomain) and runs named actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace plugins::actions::mailstorage {

using RuleList = std::vector<std::shared_ptr<osteltypes::RuleStruct>>;

// "no rule with this index"
extern const commerr::Error ErrNoRuleWithIndex;

// --- global rules -------------------------------------------------------------------------

// The incoming rules of the domain. Rules still in the older condition form are converted
// and the converted list is written back before it is returned; a failed write-back is an
// error and returns no rules.
commerr::Result<RuleList> GetParsedGlobalRules(const ctx::Context& c, const std::string& domain);
// The same for a list the caller has already read from the domain's storage.
commerr::Result<RuleList> ParsedGlobalRules(const ctx::Context& c, const std::string& domain,
                                            RuleList read);
commerr::Error SaveGlobalRules(const ctx::Context& c, const std::string& domain,
                               const RuleList& rules);
commerr::Result<RuleList> GetParsedOutgoingGlobalRules(const ctx::Context& c,
                                                       const std::string& domain);
commerr::Error SaveOutgoingGlobalRules(const ctx::Context& c, const std::string& domain,
                                       const RuleList& rules);
// The four below read the whole outgoing list and write it back whole, holding a lock of
// the domain's list (in this process) from the read to the write, so two console requests
// changing one list at once both land.
//
// change edits the list read; it is written back unless change returns an error (returned
// as change gave it; nothing written).
commerr::Error ModifyOutgoingGlobalRules(const ctx::Context& c, const std::string& domain,
                                         const std::function<commerr::Error(RuleList&)>& change);
commerr::Error AddOutgoingGlobalRule(const ctx::Context& c, const std::string& domain,
                                     std::shared_ptr<osteltypes::RuleStruct> rule);
// ErrNoRuleWithIndex (traced) when the index is outside the list.
commerr::Error UpdateOutgoingGlobalRule(const ctx::Context& c, const std::string& domain,
                                        std::shared_ptr<osteltypes::RuleStruct> rule,
                                        int64_t index);
// ErrNoRuleWithIndex, untraced, when the index is outside the list.
commerr::Error RemoveOutgoingGlobalRule(const ctx::Context& c, const std::string& domain,
                                        int64_t index);

// --- recovery of deleted messages -----------------------------------------------------------

// false with the error on failure.
commerr::Result<bool> GetRecoveryHide(const ctx::Context& c, const std::string& domain,
                                      const std::string& user);
commerr::Error SetRecoveryHide(const ctx::Context& c, const std::string& domain,
                               const std::string& user, bool hide);
commerr::Result<bool> IsRecoveryEnabled(const ctx::Context& c, const std::string& domain);
// The deleted-and-kept messages of one folder of one mailbox. Note the order: the local
// part comes first. On failure callers take 0.
commerr::Result<uint64_t> GetDelMsgCount(const ctx::Context& c, const std::string& local_part,
                                         const std::string& domain, const std::string& path);

// --- daily sent counters --------------------------------------------------------------------

// Sets both counters of every mailbox of the domain to 0. The daily job calls it for each
// local domain and only logs a failure.
commerr::Error ResetDailySentMsgCount(const ctx::Context& c, const std::string& domain);
// Adds to the sender's counters; with both counts 0 nothing is looked up at all.
commerr::Error IncDailySentMsgCount(const ctx::Context& c, const std::string& domain,
                                    const std::string& sender, int64_t internal_count,
                                    int64_t external_count);
// On failure callers take 0.
commerr::Result<int64_t> GetInternalDailySentMsgCount(const ctx::Context& c,
                                                      const std::string& domain,
                                                      const std::string& sender);
commerr::Result<int64_t> GetExternalDailySentMsgCount(const ctx::Context& c,
                                                      const std::string& domain,
                                                      const std::string& sender);

}  // namespace plugins::actions::mailstorage
