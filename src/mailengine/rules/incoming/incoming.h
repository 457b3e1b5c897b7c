// The incoming rules of local delivery: the domain's global rules, then the mailbox's own,
// decide into which folders a message goes, with which flags, and whether it is stored,
// forwarded, answered or refused. Both lists are read anew at every delivery; nothing is
// kept between deliveries. Forwarded copies and automatic replies go through the queue like
// mail received over SMTP and are delivered by a later queue pass.
//
// Also here: the operations the rule editors use to read and change one rule of either list
// by its position (0-based).
//
// Errors are returned traced. A rule list the editor could not have written (an unknown
// keyword or combination word, too few values, a missing condition or action record) fails
// the pass like any other rule error, with a debug line naming the rule; the delivery is
// then retried by the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "mailengine/mbox/mbox.h"

namespace mailengine::rules {

using commerr::Error;
using commerr::Result;
using ctx::Context;

// "no arguments": a condition of kind date, size or spam_score without exactly two
// values, or an entry without the values its kind needs.
extern const Error ErrRulesNoArgs;
// "unknown compare operator"
extern const Error ErrRulesUnknownCompareOp;
// "unknown condition": an unknown condition keyword or header name.
extern const Error ErrRulesUnknownCond;
// "unknown action"
extern const Error ErrRulesUnknownAction;
// "unknown condition combination": an Op other than "and" and "or".
extern const Error ErrRulesUnknownOp;
// "rule has no condition" / "rule has no action": a stored rule lacking the record.
extern const Error ErrRulesNoCondition;
extern const Error ErrRulesNoAction;
// "invalid email": a forwarding target without "@".
extern const Error ErrRulesInvalidEmail;
// "invalid date" and "invalid number", wrapped around the text that did not read.
extern const Error ErrRulesDateParse;
extern const Error ErrRulesNumberParse;
// "message is nil": the queue store parsed the message into nothing.
extern const Error ErrRulesMessageNil;

// The domain's rules over item, from a fresh state (DestDir "INBOX", Store true); read
// through box when given (which may hold them from its delivery's lookups).
Result<osteltypes::DeliveryState> GlobalRulesProcess(const Context& c, const std::string& domain,
                                                     const osteltypes::DeliveryItem& item,
                                                     mbox::MBox* box = nullptr);
// The mailbox's own rules over item, continuing state. A state with StopProcess set comes
// back unchanged, and the mailbox's rules are not read.
Result<osteltypes::DeliveryState> Process(const Context& c, mbox::MBox& box,
                                          const osteltypes::DeliveryItem& item,
                                          osteltypes::DeliveryState state);

// The clock of the date condition, in whole seconds since the Unix epoch. Tests install
// their own; nullptr restores the system clock.
void SetClock(std::function<int64_t()> now);

// --- rule storage operations -----------------------------------------------------------------
//
// Each reads the whole list (converting an older stored form, which is saved back) and
// writes the whole list. Add, Update and Remove hold a lock of the list, per domain or per
// mailbox, from the read to the write, so two changes made in this process at once are both
// kept. A position outside the list is plugins::actions::mailstorage::ErrNoRuleWithIndex
// ("no rule with this index") and nothing is written.

Result<osteltypes::RuleStruct> GetGlobalRule(const Context& c, const std::string& domain,
                                             int64_t index);
Error AddGlobalRule(const Context& c, const std::string& domain, osteltypes::RuleStruct rule);
Error UpdateGlobalRule(const Context& c, const std::string& domain, osteltypes::RuleStruct rule,
                       int64_t index);
Error RemoveGlobalRule(const Context& c, const std::string& domain, int64_t index);

// The mailbox is opened and closed by the caller.
Result<osteltypes::RuleStruct> GetRule(const Context& c, mbox::MBox& box, int64_t index);
Error AddRule(const Context& c, mbox::MBox& box, osteltypes::RuleStruct rule);
Error UpdateRule(const Context& c, mbox::MBox& box, osteltypes::RuleStruct rule, int64_t index);
Error RemoveRule(const Context& c, mbox::MBox& box, int64_t index);

// The whole list changed in memory under the same lock: change edits the list read, which is
// written back unless change returns an error (returned, traced; nothing written).
using RulesChange = std::function<Error(std::vector<osteltypes::RuleStruct>&)>;
Error ModifyGlobalRules(const Context& c, const std::string& domain, const RulesChange& change);
Error ModifyRules(const Context& c, mbox::MBox& box, const RulesChange& change);

}  // namespace mailengine::rules
