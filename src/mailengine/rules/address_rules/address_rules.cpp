/*
 * Keeps the system-wide address rules as one JSON array in the AddressRules setting and applies
 * them to a message envelope. GlobalRulesProcess reads and decodes the list on each call and runs
 * every rule in order through the outgoing-rules vocabulary, limited to address conditions and the
 * two address-rewriting actions. The store operations share one process-wide mutex: edit reads the
 * list, applies a change and writes it back while holding it, and SaveAddressGlobalRules takes it
 * for a plain overwrite.
 */
#include "mailengine/rules/address_rules/address_rules.h"

#include <mutex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/rules_json.h"
#include "mailengine/rules/outgoing_rules/vocabulary.h"

namespace mailengine::rules::address_rules {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::RuleStruct;
namespace vocab = mailengine::rules::outgoing_rules;

const Error ErrNoRuleWithIndex = commerr::New("no rule with this index");

namespace {

// The message is not read yet at this point: no "header" or "body" conditions.
const vocab::CondTable& condProc() {
  // Built once on first use and shared by every call.
  static const vocab::CondTable t =
      vocab::condProcOf({"to", "from", "from_group", "to_group", "all"});
  return t;
}
const vocab::ActTable& actProc() {
  static const vocab::ActTable t =
      vocab::actProcOf({"transform_from_address", "transform_to_address"});
  return t;
}

// One mutex for the whole process; GlobalRulesProcess reads the list without taking it.
std::mutex& editLock() {
  static std::mutex mu;
  return mu;
}

// Callers hold editLock; this function only encodes the list and stores it.
Error saveLocked(const Context& c, const std::vector<RuleStruct>& rules) {
  if (Error e =
          ctx_funcs::GetCtxParams(c)->AddressRules->Rules.Set(c, osteltypes::RulesToJSON(rules)))
    return commerr::Trace(e);
  return {};
}

// Reads, changes and writes the list under the edit lock.
template <class Change>
Error edit(const Context& c, Change change) {
  std::lock_guard lk(editLock());
  auto rules = GetParsedAddressGlobalRules(c);
  if (!rules) return commerr::Trace(rules.error());
  // A change that fails returns before saveLocked, so the stored list stays as it was.
  if (Error e = change(*rules)) return commerr::Trace(e);
  return saveLocked(c, *rules);
}

// Negative indexes are rejected before the unsigned cast; with three rules, 0 to 2 pass and 3
// fails.
bool inList(const std::vector<RuleStruct>& rules, int64_t index) {
  return index >= 0 && static_cast<uint64_t>(index) < rules.size();
}

}  // namespace

Error GlobalRulesProcess(const Context& c, std::string& sender, helpers::StringSet& recipients) {
  auto rules = GetParsedAddressGlobalRules(c);
  if (!rules) return commerr::Trace(rules.error());
  // subject holds the recipients as they came in; result starts as an unchanged copy that the
  // rules' actions rewrite.
  vocab::RuleSubject subject{sender, recipients.Get(), nullptr, std::nullopt};
  vocab::ActionResult result;
  result.modifiedSender = sender;
  result.modifiedRecepients = subject.recipients;
  for (const auto& rule : *rules) {
    auto applied = vocab::applyRule(c, rule, subject, result, condProc(), actProc());
    if (!applied) return commerr::Trace(applied.error());
  }
  // The incoming recipients are removed and the rewritten ones added; since this is a set,
  // recipients rewritten to the same address merge.
  recipients.Exclude(subject.recipients);
  recipients.Extend(result.modifiedRecepients);
  sender = result.modifiedSender;
  return {};
}

Result<std::vector<RuleStruct>> GetParsedAddressGlobalRules(const Context& c) {
  auto text = ctx_funcs::GetCtxParams(c)->AddressRules->Rules.Get(c);
  if (!text) return Err(text.error());
  // An empty setting decodes to no rules rather than a JSON error.
  if (text->empty()) return std::vector<RuleStruct>{};
  auto rules = osteltypes::RulesFromJSON(*text);
  if (!rules) return Err(rules.error());
  return std::move(*rules);
}

Error SaveAddressGlobalRules(const Context& c, const std::vector<RuleStruct>& rules) {
  std::lock_guard lk(editLock());
  return saveLocked(c, rules);
}

Error AddAddressGlobalRule(const Context& c, const RuleStruct& rule) {
  return edit(c, [&](std::vector<RuleStruct>& rules) -> Error {
    rules.push_back(rule);
    return {};
  });
}

Error UpdateAddressGlobalRule(const Context& c, const RuleStruct& rule, int64_t index) {
  return edit(c, [&](std::vector<RuleStruct>& rules) -> Error {
    if (!inList(rules, index)) return ErrNoRuleWithIndex;
    rules[index] = rule;
    return {};
  });
}

Error RemoveAddressGlobalRule(const Context& c, int64_t index) {
  return edit(c, [&](std::vector<RuleStruct>& rules) -> Error {
    if (!inList(rules, index)) return ErrNoRuleWithIndex;
    // Later rules shift down one place, so their indexes change after a removal.
    rules.erase(rules.begin() + index);
    return {};
  });
}

}  // namespace mailengine::rules::address_rules
