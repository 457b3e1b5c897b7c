/*
 * Turns stored rule rows into closures through keyword tables. Each condition keyword maps to a
 * builder that checks the row's arguments and returns a predicate over a RuleSubject. Each action
 * keyword maps to a function that edits the shared ActionResult through an ActionCall.
 * rulesProcessConditions builds every condition row of a rule and folds them with "and" or "or".
 * applyRule builds and evaluates that fold and, when it holds, runs the action rows in order on
 * the same result, so later rules see and overwrite what earlier ones set. condProcOf and
 * actProcOf copy subsets of the two static tables.
 */
#include "mailengine/rules/outgoing_rules/vocabulary.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelfuncs/text_decoding.h"
#include "mailengine/rules/rules/text_search/text_search.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/userdb/groups.h"

namespace mailengine::rules::outgoing_rules {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using helpers::utf8::ToLower;

const Error errRulesUnknownCompareOp = commerr::New("unknown compare operator");
const Error errRulesUnknownCond = commerr::New("unknown condition");
const Error errRulesUnknownCondOp = commerr::New("unknown condition combination");
const Error errRulesUnknownAction = commerr::New("unknown action");
const Error errRulesMissingArgs = commerr::New("missing arguments");
const Error errRulesNoCondition = commerr::New("rule has no condition");
const Error errRulesNoAction = commerr::New("rule has no action");
const Error errRulesBadLimit = commerr::New("limit is not a decimal integer");
const Error errRulesBadPattern = commerr::New("invalid rewrite pattern");

namespace {

// The text a keyword error names, so a broken stored row can be found.
Error named(const Error& sentinel, const std::string& what) {
  // The wrapped error keeps the sentinel in its chain while its text gains the detail, e.g.
  // "missing arguments: copy_to".
  return commerr::Wrap(sentinel, sentinel.Text() + ": " + what);
}

// --- operators ---------------------------------------------------------------------------

using CompareFunc = bool (*)(std::string_view have, std::string_view want);

const std::unordered_map<std::string, CompareFunc>& compareOps() {
  static const std::unordered_map<std::string, CompareFunc> ops = {
      {"=", [](std::string_view h, std::string_view w) { return h.find(w) != h.npos; }},
      {"!", [](std::string_view h, std::string_view w) { return h.find(w) == h.npos; }},
      {"==", [](std::string_view h, std::string_view w) { return h == w; }},
      {"!=", [](std::string_view h, std::string_view w) { return h != w; }},
      {"^", [](std::string_view h, std::string_view w) { return h.starts_with(w); }},
      {"$", [](std::string_view h, std::string_view w) { return h.ends_with(w); }},
  };
  return ops;
}

// The operator, when it is one of those allowed (all six when allowed is empty).
Result<CompareFunc> compareOp(const std::string& op,
                              std::initializer_list<std::string_view> allowed = {}) {
  // The allowed list is checked first, so an operator that is in the table but not allowed (e.g.
  // "=" for a group condition) is still reported as unknown.
  if (allowed.size() && std::find(allowed.begin(), allowed.end(), op) == allowed.end())
    return Err(errRulesUnknownCompareOp);
  auto it = compareOps().find(op);
  if (it == compareOps().end()) return Err(errRulesUnknownCompareOp);
  return it->second;
}

// args excludes the keyword; cells beyond n are accepted and ignored.
Error needArgs(const Row& args, size_t n, const char* keyword) {
  if (args.size() < n) return named(errRulesMissingArgs, keyword);
  return {};
}

// A failed lookup (a foreign address, a broken provider) counts as no groups: a rule on
// groups must not stop the mail of addresses it cannot know.
std::vector<std::string> groupsOf(const Context& c, const std::string& address) {
  auto g = plugins::actions::userdb::GetUserGroups(c, address);
  if (!g) return {};
  return std::move(*g);
}

bool inGroup(const Context& c, const std::string& address, const std::string& group) {
  auto g = groupsOf(c, address);
  return std::find(g.begin(), g.end(), group) != g.end();
}

std::string domainOf(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : ToLower(address.substr(at + 1));
}

// --- conditions ----------------------------------------------------------------------------

// "to" holds when one recipient satisfies the operator, "from" when the sender does. The
// value is lowered once; the envelope addresses are compared as they are.
ruleCondProcessFunc condAddress(const char* keyword, bool recipients) {
  return [keyword, recipients](const Context&, const Row& args) -> Result<RuleCondFunc> {
    if (Error e = needArgs(args, 2, keyword)) return Err(e);
    auto op = compareOp(args[0]);
    if (!op) return Err(op.error());
    return RuleCondFunc([op = *op, v = ToLower(args[1]), recipients](
                            const Context&, RuleSubject& s) -> Result<bool> {
      if (!recipients) return op(s.sender, v);
      return std::any_of(s.recipients.begin(), s.recipients.end(),
                         [&](const std::string& r) { return op(r, v); });
    });
  };
}

// Header field names a condition may look at, by upper-cased name.
const std::unordered_map<std::string, std::string>& rulesCondHeadersMap() {
  static const std::unordered_map<std::string, std::string> m = {
      {"TO", "To"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"CC", "Cc"}};
  return m;
}

Result<RuleCondFunc> condHeader(const Context&, const Row& args) {
  if (Error e = needArgs(args, 3, "header")) return Err(e);
  // Field names match case-insensitively: "subject" finds "Subject"; any other field name fails
  // the build.
  auto field = rulesCondHeadersMap().find(helpers::utf8::AsciiUpper(args[0]));
  if (field == rulesCondHeadersMap().end())
    return Err(named(errRulesUnknownCond, "header " + args[0]));
  auto op = compareOp(args[1]);
  if (!op) return Err(op.error());
  // "!" and "!=" hold when no field contains or equals the value, not when one field
  // lacks it: a message without the field has none that matches.
  bool negated = args[1] == "!" || args[1] == "!=";
  // The dereference cannot fail because "=" and "==" are in the table. Example: two Cc fields,
  // only one containing the value; "!" evaluates "=" over both, finds a match and yields false.
  CompareFunc positive = negated ? *compareOp(args[1] == "!" ? "=" : "==") : *op;
  return RuleCondFunc([name = field->second, positive, negated, v = ToLower(args[2])](
                          const Context&, RuleSubject& s) -> Result<bool> {
    bool any = false;
    if (s.msg) {
      auto header = s.msg->GetHeader();
      auto fields = header ? header->FieldsByKey(name) : nullptr;
      // Each field value is RFC 2047-decoded and lowered before the comparison, and the loop stops
      // at the first match. Without a message, header or field, any stays false, so the negated
      // operators hold.
      while (fields && !any && fields->Next())
        any = positive(ToLower(helpers::DecodeRFC2047(fields->Value())), v);
    }
    return negated ? !any : any;
  });
}

Result<RuleCondFunc> condBody(const Context&, const Row& args) {
  if (Error e = needArgs(args, 2, "body")) return Err(e);
  // The body supports only contains and does-not-contain; any other operator fails the build.
  if (args[0] != "=" && args[0] != "!") return Err(errRulesUnknownCompareOp);
  bool negated = args[0] == "!";
  return RuleCondFunc([negated, text = args[1]](const Context& c, RuleSubject& s) -> Result<bool> {
    // The parts are cached in the subject so that every body condition evaluated on this subject
    // reads the body only once. Without a message an empty list is cached, so "=" is false and "!"
    // is true.
    if (!s.textParts) {
      s.textParts.emplace();
      if (s.msg)
        for (const auto& part : ostelfuncs::MsgDecodedTextParts(c, *s.msg))
          s.textParts->emplace_back(part);
    }
    bool any = std::any_of(s.textParts->begin(), s.textParts->end(),
                           [&](const auto& p) { return rules::text_search::Match(p, text); });
    return negated ? !any : any;
  });
}

// "from_group" ("==": the sender's groups include the name, "!=": they do not) and
// "to_group" (the same for at least one recipient).
ruleCondProcessFunc condGroup(const char* keyword, bool recipients) {
  return [keyword, recipients](const Context&, const Row& args) -> Result<RuleCondFunc> {
    if (Error e = needArgs(args, 2, keyword)) return Err(e);
    // The result is used only to reject operators other than "==" and "!="; want records which of
    // the two was given.
    auto op = compareOp(args[0], {"==", "!="});
    if (!op) return Err(op.error());
    return RuleCondFunc([want = args[0] == "==", group = args[1], recipients](
                            const Context& c, RuleSubject& s) -> Result<bool> {
      // An address whose lookup fails has no groups, so "!=" holds for it and "==" does not.
      if (!recipients) return inGroup(c, s.sender, group) == want;
      return std::any_of(s.recipients.begin(), s.recipients.end(),
                         [&](const std::string& r) { return inGroup(c, r, group) == want; });
    });
  };
}

// Any arguments are ignored; the condition always holds.
Result<RuleCondFunc> condAll(const Context&, const Row&) {
  return RuleCondFunc([](const Context&, RuleSubject&) -> Result<bool> { return true; });
}

// --- actions -------------------------------------------------------------------------------

void setReason(ActionCall& a, const std::string& reason, bool reject,
               const std::function<bool(const std::string&)>& concerns = {}) {
  // Writes the verdict under the reason key for each recipient that concerns accepts, or for all
  // of them when it is empty. Allow and reject actions share the keys, so a later verdict for the
  // same reason replaces an earlier one, e.g. allow_any after reject_any leaves "any" unrejected.
  for (auto& r : a.result.reject)
    if (!concerns || concerns(r.rcpt)) r.reject[reason] = RejectInfo{reject, a.ruleName};
}

// An allow verdict goes to every recipient; the argument of allow_groups and allow_in_group is
// never consulted.
ruleActProcessFunc allow(const char* reason) {
  return [reason](const Context&, ActionCall& a, const Row&) -> Error {
    setReason(a, reason, false);
    return {};
  };
}

// Allow and block actions that name an argument need it, even where it is not consulted:
// a row without it did not come from the editor.
ruleActProcessFunc withArg(const char* keyword, ruleActProcessFunc fn) {
  return [keyword, fn = std::move(fn)](const Context& c, ActionCall& a, const Row& args) -> Error {
    if (Error e = needArgs(args, 1, keyword)) return e;
    return fn(c, a, args);
  };
}

Error rejectAny(const Context&, ActionCall& a, const Row&) {
  setReason(a, "any", true);
  return {};
}

Error rejectExternal(const Context& c, ActionCall& a, const Row&) {
  // Failing to read the local domains fails the action. Otherwise each recipient whose lowered
  // domain is not in the list gets the "external" rejection.
  auto locals = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!locals) return commerr::Trace(locals.error());
  setReason(a, "external", true, [&](const std::string& rcpt) {
    return std::find(locals->begin(), locals->end(), domainOf(rcpt)) == locals->end();
  });
  return {};
}

Error rejectGroups(const Context&, ActionCall& a, const Row& args) {
  // The recipient must equal the argument exactly, including case.
  setReason(a, "groups", true, [&](const std::string& rcpt) { return rcpt == args[0]; });
  return {};
}

Error rejectInGroup(const Context& c, ActionCall& a, const Row& args) {
  setReason(a, "in_groups", true,
            [&](const std::string& rcpt) { return inGroup(c, rcpt, args[0]); });
  return {};
}

// An optional sign and decimal digits, nothing else.
std::optional<int64_t> parseLimit(const std::string& s) {
  // from_chars accepts a leading '-' but not '+', so '+' is stripped by hand and "+-5" is refused.
  // "+10" gives 10; "10x", an empty text and a value outside int64 give nullopt.
  std::string_view v = s;
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (v.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

ruleActProcessFunc rejectCount(bool external) {
  return [external](const Context& c, ActionCall& a, const Row& args) -> Error {
    // The counter is looked up for the sender's domain and address before the limit is parsed, so
    // a failed lookup is reported even when the limit is malformed.
    std::string domain = domainOf(a.sender);
    auto count =
        external ? plugins::actions::mailstorage::GetExternalDailySentMsgCount(c, domain, a.sender)
                 : plugins::actions::mailstorage::GetInternalDailySentMsgCount(c, domain, a.sender);
    if (!count) return commerr::Trace(count.error());
    auto limit = parseLimit(args[0]);
    if (!limit) return commerr::Trace(named(errRulesBadLimit, args[0]));
    // The limit is reached when the count equals it: count 10 with limit 10 rejects every
    // recipient, and a limit of 0 or below always rejects.
    if (*count >= *limit) setReason(a, external ? "external_count" : "internal_count", true);
    return {};
  };
}

Error copyTo(const Context&, ActionCall& a, const Row& args) {
  // Duplicates are not removed, and a transform_to_address row that runs later in the pass
  // rewrites this copy as well.
  a.result.modifiedRecepients.push_back(args[0]);
  a.result.anyActionProcessed = true;
  return {};
}

Error premoderation(const Context&, ActionCall& a, const Row& args) {
  // A release has been moderated already.
  if (!a.result.moderatedMsgSender.empty()) return {};
  // A later premoderation row replaces the moderator of an earlier one.
  a.result.premoderation = args[0];
  a.result.anyActionProcessed = true;
  return {};
}

Error sendViaSmartHost(const Context&, ActionCall& a, const Row& args) {
  a.result.smartHost = args[0];
  a.result.anyActionProcessed = true;
  return {};
}

Error sendResponse(const Context&, ActionCall& a, const Row& args) {
  // Unlike the other actions that set a value, this does not mark anyActionProcessed.
  a.result.response = args[0];
  return {};
}

// A compiled transform argument.
class Rewriter {
 public:
  // Null when the argument holds no rewrite (not exactly one "=>").
  static Result<std::unique_ptr<Rewriter>> New(const std::string& argument) {
    // Anything other than exactly one "=>" yields a null rewriter without error, so the argument
    // is simply not a rewrite.
    auto sep = argument.find("=>");
    if (sep == std::string::npos || argument.find("=>", sep + 2) != std::string::npos)
      return std::unique_ptr<Rewriter>();
    std::string pattern(helpers::utf8::TrimSpace(std::string_view(argument).substr(0, sep)));
    std::string replacement(helpers::utf8::TrimSpace(std::string_view(argument).substr(sep + 2)));
    std::string re;
    // '.' becomes a literal dot and '*' any run; every other character is passed on as is, so
    // other regex metacharacters keep their meaning and can make the pattern fail to compile.
    // Example: "*@old.test" becomes ".*@old[.]test".
    for (char ch : pattern) re += ch == '.' ? "[.]" : ch == '*' ? ".*" : std::string(1, ch);
    RE2::Options opts;
    opts.set_log_errors(false);
    auto r = std::unique_ptr<Rewriter>(new Rewriter(re, opts, std::move(replacement)));
    if (!r->re_.ok()) return Err(named(errRulesBadPattern, pattern + " (" + r->re_.error() + ")"));
    return r;
  }

  std::string Apply(const std::string& address) const {
    int groups = re_.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> m(groups + 1);
    if (!re_.Match(address, 0, address.size(), RE2::UNANCHORED, m.data(), groups + 1))
      return address;
    re2::StringPiece whole = m[0];
    bool covers = whole.data() == address.data() && whole.size() == address.size();
    std::string old(groups > 0 && covers ? m[1] : whole);
    // Replacing the empty text would put the replacement between every two characters.
    if (old.empty()) return address;
    std::string out;
    size_t from = 0;
    // Every non-overlapping occurrence of that text is replaced, left to right, including
    // occurrences outside the matched span.
    for (size_t at; (at = address.find(old, from)) != std::string::npos; from = at + old.size())
      out.append(address, from, at - from).append(replacement_);
    out.append(address, from);
    return out;
  }

 private:
  Rewriter(const std::string& re, const RE2::Options& opts, std::string replacement)
      : re_(re, opts), replacement_(std::move(replacement)) {}
  RE2 re_;
  std::string replacement_;
};

Error transformFrom(const Context&, ActionCall& a, const Row& args) {
  auto rw = Rewriter::New(args[0]);
  if (!rw) return commerr::Trace(rw.error());
  // An argument without a single "=>" leaves the sender as it is.
  if (!*rw) return {};
  std::string to = (*rw)->Apply(a.result.modifiedSender);
  // Only a change marks the pass as acting, so a rewrite that matches nothing does not count.
  if (to != a.result.modifiedSender) a.result.anyActionProcessed = true;
  a.result.modifiedSender = std::move(to);
  return {};
}

Error transformTo(const Context&, ActionCall& a, const Row& args) {
  auto rw = Rewriter::New(args[0]);
  if (!rw) return commerr::Trace(rw.error());
  if (!*rw) return {};
  // The rewrite covers every current recipient, including copies that earlier copy_to rows added.
  for (auto& r : a.result.modifiedRecepients) {
    std::string to = (*rw)->Apply(r);
    if (to != r) a.result.anyActionProcessed = true;
    r = std::move(to);
  }
  return {};
}

template <class Table>
Table restricted(const Table& all, const std::vector<std::string>& keywords) {
  // Keywords missing from the full table are dropped without error, so a rule that uses them later
  // fails as an unknown keyword.
  Table out;
  for (const auto& k : keywords)
    if (auto it = all.find(k); it != all.end()) out.insert(*it);
  return out;
}

// Combination word to the result of a condition that ends the evaluation: "and" stops at
// the first false and holds for an empty list, "or" stops at the first true and does not.
const std::unordered_map<std::string, bool>& ruleCondOps() {
  // The value is the one that ends the evaluation early: with "and", [true, false] stops at the
  // second condition and yields false; with "or" an empty list yields false.
  static const std::unordered_map<std::string, bool> ops = {{"and", false}, {"or", true}};
  return ops;
}

}  // namespace

const CondTable& condProc() {
  static const CondTable t = {
      {"to", condAddress("to", true)},
      {"from", condAddress("from", false)},
      {"header", condHeader},
      {"body", condBody},
      {"from_group", condGroup("from_group", false)},
      {"to_group", condGroup("to_group", true)},
      {"all", condAll},
  };
  return t;
}

const ActTable& actProc() {
  static const ActTable t = {
      {"allow_any", allow("any")},
      {"allow_external", allow("external")},
      {"allow_groups", withArg("allow_groups", allow("groups"))},
      {"allow_in_group", withArg("allow_in_group", allow("in_groups"))},
      {"reject_any", rejectAny},
      {"reject_external", rejectExternal},
      {"reject_groups", withArg("reject_groups", rejectGroups)},
      {"reject_in_group", withArg("reject_in_group", rejectInGroup)},
      {"reject_external_count", withArg("reject_external_count", rejectCount(true))},
      {"reject_internal_count", withArg("reject_internal_count", rejectCount(false))},
      {"copy_to", withArg("copy_to", copyTo)},
      {"premoderation", withArg("premoderation", premoderation)},
      {"send_via_smart-host", withArg("send_via_smart-host", sendViaSmartHost)},
      {"send_response", withArg("send_response", sendResponse)},
      {"transform_from_address", withArg("transform_from_address", transformFrom)},
      {"transform_to_address", withArg("transform_to_address", transformTo)},
  };
  return t;
}

CondTable condProcOf(const std::vector<std::string>& keywords) {
  return restricted(condProc(), keywords);
}
ActTable actProcOf(const std::vector<std::string>& keywords) {
  return restricted(actProc(), keywords);
}

Result<RuleCondFunc> rulesProcessConditions(const Context& c,
                                            const osteltypes::RuleConditionStruct& cond,
                                            const CondTable& table) {
  std::vector<RuleCondFunc> built;
  for (const auto& row : cond.Conditions) {
    // Only the keyword is lowered; the argument cells reach the builder verbatim.
    if (row.empty()) continue;
    auto proc = table.find(ToLower(row[0]));
    if (proc == table.end()) return Err(named(errRulesUnknownCond, row[0]));
    auto f = proc->second(c, Row(row.begin() + 1, row.end()));
    if (!f) return Err(f.error());
    built.push_back(std::move(*f));
  }
  auto combine = ruleCondOps().find(ToLower(cond.Op));
  if (combine == ruleCondOps().end()) return Err(named(errRulesUnknownCondOp, cond.Op));
  // Because evaluation stops at the first decisive result, later conditions, such as a body
  // search, are not run.
  bool decisive = combine->second;
  return RuleCondFunc(
      [built = std::move(built), decisive](const Context& c, RuleSubject& s) -> Result<bool> {
        for (const auto& f : built) {
          auto r = f(c, s);
          // An error from any condition ends the evaluation, even when a later condition would
          // have decided it.
          if (!r) return Err(r.error());
          if (*r == decisive) return decisive;
        }
        return !decisive;
      });
}

Error rulesProcessActions(const Context& c, ActionCall& call, const std::vector<Row>& actions,
                          const ActTable& table) {
  for (const auto& row : actions) {
    if (row.empty()) continue;
    auto act = table.find(ToLower(row[0]));
    // Rows before the failing one have already changed the result, and those changes are not
    // undone.
    if (act == table.end()) return commerr::Trace(named(errRulesUnknownAction, row[0]));
    if (Error e = act->second(c, call, Row(row.begin() + 1, row.end()))) return commerr::Trace(e);
  }
  return {};
}

Result<bool> applyRule(const Context& c, const osteltypes::RuleStruct& rule, RuleSubject& subject,
                       ActionResult& result, const CondTable& conds, const ActTable& acts) {
  // A disabled rule returns before its condition or action is checked, so even a broken disabled
  // rule does not fail the pass.
  if (rule.Disabled) return false;
  auto failed = [&](const Error& e) {
    // The wrapped error keeps the original chain while its text becomes e.g. 'rule "r1": unknown
    // action: foo'.
    return Err(
        commerr::Wrap(e, fmt::format("rule \"{}\": {}", rule.Name, commerr::UnTrace(e).Text())));
  };
  if (!rule.Condition) return failed(errRulesNoCondition);
  if (!rule.Action) return failed(errRulesNoAction);
  auto cond = rulesProcessConditions(c, *rule.Condition, conds);
  if (!cond) return failed(cond.error());
  auto holds = (*cond)(c, subject);
  if (!holds) return failed(holds.error());
  if (!*holds) return false;
  // The call holds references to the rule's name, the subject's sender and result, so it is valid
  // only during this call.
  ActionCall call{rule.Name, subject.sender, result};
  if (Error e = rulesProcessActions(c, call, rule.Action->Actions, acts)) return failed(e);
  return true;
}

Result<std::string> Rewrite(const std::string& argument, const std::string& address) {
  auto rw = Rewriter::New(argument);
  if (!rw) return Err(rw.error());
  // An argument that is not a rewrite returns the address unchanged, the same as a pattern that
  // does not match.
  return *rw ? (*rw)->Apply(address) : address;
}

}  // namespace mailengine::rules::outgoing_rules
