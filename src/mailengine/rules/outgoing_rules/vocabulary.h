// The vocabulary of the rules applied at SMTP time: the condition keywords with their
// operators, the combination words, the action keywords and the rewrite pattern. The
// outgoing rules use all of it; the address rules a restricted set of the same tables.
// The console's rule editors write exactly these texts, so they are stored data.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/records.h"
#include "mailengine/rules/rules/text_search/text_search.h"

namespace mailengine::rules::outgoing_rules {

// Build errors: the rule cannot be used at all, so the pass fails.
// "unknown compare operator"
extern const commerr::Error errRulesUnknownCompareOp;
// "unknown condition": a header name outside To, From, Subject and Cc, or a condition
// keyword outside the table.
extern const commerr::Error errRulesUnknownCond;
// "unknown condition combination": an Op other than "and" and "or".
extern const commerr::Error errRulesUnknownCondOp;
// "unknown action"
extern const commerr::Error errRulesUnknownAction;
// "missing arguments": a row shorter than its keyword needs.
extern const commerr::Error errRulesMissingArgs;
// "rule has no condition" / "rule has no action": records the editor always writes.
extern const commerr::Error errRulesNoCondition;
extern const commerr::Error errRulesNoAction;
// "limit is not a decimal integer"
extern const commerr::Error errRulesBadLimit;
// "invalid rewrite pattern"
extern const commerr::Error errRulesBadPattern;

// What a condition looks at: the envelope as the message arrived and, for the outgoing
// rules, the parsed message. The decoded text parts are read and cut into words once, on
// first use, because the message body is a stream that can be read only once.
struct RuleSubject {
  std::string sender;
  std::vector<std::string> recipients;
  osteltypes::ImapMessage* msg = nullptr;
  std::optional<std::vector<rules::text_search::Text>> textParts;
};

using Row = std::vector<std::string>;
using RuleCondFunc = std::function<commerr::Result<bool>(const ctx::Context&, RuleSubject&)>;
// Gets the row without its keyword.
using ruleCondProcessFunc =
    std::function<commerr::Result<RuleCondFunc>(const ctx::Context&, const Row& args)>;
using CondTable = std::unordered_map<std::string, ruleCondProcessFunc>;

// The verdict of one reason for one recipient.
struct RejectInfo {
  bool Reject = false;
  std::string RuleName;
};

struct RejectData {
  // Emptied when the recipient is blocked.
  std::string rcpt;
  // Reason key ("any", "external", "groups", "in_groups", "external_count",
  // "internal_count") to its last verdict.
  std::map<std::string, RejectInfo> reject;
};

// The working record of one pass.
struct ActionResult {
  std::vector<RejectData> reject;
  std::string smartHost;
  std::string premoderation;
  std::string modifiedSender;
  std::vector<std::string> modifiedRecepients;
  std::string moderatedMsgSender;
  std::string response;
  bool anyActionProcessed = false;
};

// What one action row runs with.
struct ActionCall {
  const std::string& ruleName;
  // The envelope sender of the message (the held sender for a release).
  const std::string& sender;
  ActionResult& result;
};
// Gets the row without its keyword.
using ruleActProcessFunc =
    std::function<commerr::Error(const ctx::Context&, ActionCall&, const Row& args)>;
using ActTable = std::unordered_map<std::string, ruleActProcessFunc>;

// The full tables of the outgoing rules, built once.
const CondTable& condProc();
const ActTable& actProc();
// The tables restricted to the keywords given, for the address rules.
CondTable condProcOf(const std::vector<std::string>& keywords);
ActTable actProcOf(const std::vector<std::string>& keywords);

// Builds the combined condition of a rule: empty rows are skipped, keywords lowered.
commerr::Result<RuleCondFunc> rulesProcessConditions(const ctx::Context& c,
                                                     const osteltypes::RuleConditionStruct& cond,
                                                     const CondTable& table = condProc());
// Runs the action rows in order; the first error ends the run.
commerr::Error rulesProcessActions(const ctx::Context& c, ActionCall& call,
                                   const std::vector<Row>& actions,
                                   const ActTable& table = actProc());

// One rule of a pass: skipped when disabled (before anything of it is built), otherwise
// its condition is built and evaluated on the subject and, when it holds, its actions run
// on result. True when the actions ran. Errors are wrapped with the rule's name.
commerr::Result<bool> applyRule(const ctx::Context& c, const osteltypes::RuleStruct& rule,
                                RuleSubject& subject, ActionResult& result,
                                const CondTable& conds = condProc(),
                                const ActTable& acts = actProc());

// The address rewritten by a transform argument "pattern => replacement"; unchanged when
// the argument does not hold exactly one "=>" or the pattern does not match. An error
// only for a pattern that does not compile.
commerr::Result<std::string> Rewrite(const std::string& argument, const std::string& address);

}  // namespace mailengine::rules::outgoing_rules
