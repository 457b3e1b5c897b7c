// The two rule passes and the conditions of incoming rules.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/text_decoding.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "logutils/logutils.h"
#include "mailengine/rules/incoming/incoming.h"
#include "mailengine/rules/incoming/pass.h"
#include "mailengine/rules/rules/text_search/text_search.h"
#include "plugins/actions/mailstorage/rules_recovery.h"

namespace mailengine::rules {

using commerr::Err;
using commerr::Trace;
using osteltypes::DeliveryItem;
using osteltypes::DeliveryState;
using osteltypes::ImapMessage;
using osteltypes::RuleStruct;

// These are sentinel errors for the rule engine. They are returned bare, traced, or wrapped with
// the offending text, and matched with commerr::Is.
const Error ErrRulesNoArgs = commerr::New("no arguments");
const Error ErrRulesUnknownCompareOp = commerr::New("unknown compare operator");
const Error ErrRulesUnknownCond = commerr::New("unknown condition");
const Error ErrRulesUnknownAction = commerr::New("unknown action");
const Error ErrRulesUnknownOp = commerr::New("unknown condition combination");
const Error ErrRulesNoCondition = commerr::New("rule has no condition");
const Error ErrRulesNoAction = commerr::New("rule has no action");
const Error ErrRulesInvalidEmail = commerr::New("invalid email");
const Error ErrRulesDateParse = commerr::New("invalid date");
const Error ErrRulesNumberParse = commerr::New("invalid number");
const Error ErrRulesMessageNil = commerr::New("message is nil");

namespace detail {

// Local part and domain come from the mailbox when there is one. Otherwise the recipient is split
// at its first '@', and an address without one becomes all local part with an empty domain.
void Journal(const Pass& p, bool ok, std::string_view text) {
  std::string lp, dom;
  if (p.box) {
    lp = p.box->Lp();
    dom = p.box->Dom();
  } else {
    size_t at = p.item.Rcpt.find('@');
    lp = p.item.Rcpt.substr(0, at);
    dom = at == std::string::npos ? std::string() : p.item.Rcpt.substr(at + 1);
  }
  // A failure of either pass has the user pass's form.
  if (!ok)
    logutils::RulesProcessWarn(p.item.MID, lp, dom, text);
  else if (p.box)
    logutils::RulesProcessInfo(p.item.MID, lp, dom, text);
  else
    logutils::GlobalRulesProcessInfo(p.item.MID, lp, dom, text);
}

}  // namespace detail

namespace {

using detail::Pass;
using Values = std::vector<std::string>;
// A built condition: true when the message meets it.
using Cond = std::function<Result<bool>(Pass&)>;
using CondBuilder = Result<Cond> (*)(const Values& values);

// ---- clock ----

std::mutex g_clock_mu;
// Holds the time override installed by SetClock; empty means the system clock. The mutex guards
// both the swap and each call.
std::function<int64_t()> g_clock;

int64_t NowSeconds() {
  {
    std::lock_guard lk(g_clock_mu);
    // The override is called while the lock is held, so SetClock cannot replace it mid-call.
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- numbers and dates ----

// A decimal integer with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  // The sign is removed first, and an empty digit run, as in "" or "-", is rejected.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Overflow is checked before each step, so v * 10 + digit never exceeds INT64_MAX:
    // "9223372036854775807" parses, "9223372036854775808" does not. The negative side is limited
    // the same way, so INT64_MIN itself is out of range.
    if (v > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return neg ? -v : v;
}

Error NumberError(const std::string& text) {
  return Trace(commerr::Wrap(ErrRulesNumberParse, fmt::format("invalid number \"{}\"", text)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts from a year that starts in March, so the leap day is its last day, and splits time into
  // 400-year eras of 146097 days. Worked case: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DD", the day also as one digit, with or without a blank before it: the start
// of that day in UTC.
std::optional<int64_t> ParseDay(const std::string& s) {
  auto digits = [&](size_t from, size_t n) -> std::optional<int64_t> {
    if (from + n > s.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4);
  auto month = digits(5, 2);
  // The first eight characters must be "YYYY-MM-"; year and month are fixed width.
  if (!year || !month || s.size() < 8 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view rest = std::string_view(s).substr(8);
  // A blank is allowed only before a one-digit day. "2024-03- 5" and "2024-03-5" pass, but
  // "2024-03- 15" is too long.
  if (rest.size() == 2 && rest[0] == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 2) return std::nullopt;
  auto day = digits(s.size() - rest.size(), rest.size());
  if (!day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // February gets a 29th only in leap years: "2024-02-29" parses, while "2023-02-29" and
  // "2100-02-29" do not.
  if (*day > kDays[*month - 1] + (*month == 2 && leap)) return std::nullopt;
  return DaysFromCivil(*year, *month, *day) * 86400;
}

// The first number in a text: an optional minus, then digits with an optional fraction,
// or a fraction alone (".5").
std::optional<double> FirstNumber(std::string_view s) {
  auto digits_from = [&](size_t k) {
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    return k;
  };
  // Each position is tried as a start, and a '-' counts only when digits or a fraction follow.
  // "score -3.7 x" gives -3.7 and "a.5" gives 0.5. "5." gives 5, because a dot with no digits
  // after it is not taken.
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i + (s[i] == '-');
    size_t int_end = digits_from(j);
    size_t end = int_end;
    if (int_end < s.size() && s[int_end] == '.') {
      size_t frac_end = digits_from(int_end + 1);
      if (frac_end > int_end + 1) end = frac_end;
    }
    if (end == j) continue;
    return std::strtod(std::string(s.substr(i, end - i)).c_str(), nullptr);
  }
  return std::nullopt;
}

// The message's spam score from the last field named by SpamScoreMimeHeader: its first
// number truncated toward zero; 0 without the field; none when that field holds no number.
Result<std::optional<int64_t>> SpamScore(Pass& p) {
  auto name = ctx_funcs::GetCtxParams(p.c)->SpamAV->SpamScoreMimeHeader.Get(p.c);
  if (!name) return Err(name.error());
  // An unset header name means no spam scoring, so every message scores 0.
  if (name->empty()) return std::optional<int64_t>(0);
  auto fields = p.msg.GetHeader()->FieldsByKey(*name);
  std::optional<std::string> last;
  while (fields && fields->Next()) last = fields->Value();
  if (!last) return std::optional<int64_t>(0);
  auto n = FirstNumber(*last);
  // A field with no number gives no score, which BuildSpamScore treats as never matching.
  if (!n) return std::optional<int64_t>();
  double t = std::trunc(*n);
  // Out-of-range scores are clamped instead of cast. The bound 9.2e18 sits just below INT64_MAX,
  // so anything from there up becomes INT64_MAX.
  if (t >= 9.2e18) return std::optional<int64_t>(std::numeric_limits<int64_t>::max());
  if (t <= -9.2e18) return std::optional<int64_t>(std::numeric_limits<int64_t>::min());
  return std::optional<int64_t>(static_cast<int64_t>(t));
}

// ---- text operators ----

enum class TextOp { kContains, kStartsWith, kEndsWith, kEqual };
struct TextTest {
  TextOp op;
  bool negated;
};

Result<TextTest> ParseTextOp(const std::string& s) {
  // Only containment and equality have negated forms; starts-with and ends-with have none.
  static const std::map<std::string, TextTest, std::less<>> kOps = {
      {"=", {TextOp::kContains, false}},   {"!", {TextOp::kContains, true}},
      {"^", {TextOp::kStartsWith, false}}, {"$", {TextOp::kEndsWith, false}},
      {"==", {TextOp::kEqual, false}},     {"!=", {TextOp::kEqual, true}}};
  auto it = kOps.find(s);
  if (it == kOps.end()) return Err(ErrRulesUnknownCompareOp);
  return it->second;
}

bool Holds(TextOp op, std::string_view text, std::string_view value) {
  switch (op) {
    case TextOp::kContains:
      return text.find(value) != std::string_view::npos;
    case TextOp::kStartsWith:
      return text.starts_with(value);
    case TextOp::kEndsWith:
      return text.ends_with(value);
    case TextOp::kEqual:
      return text == value;
  }
  return false;
}

// True when some text holds; a negated test when none does (so also for no text).
bool TestTexts(TextTest t, const std::vector<std::string>& texts, std::string_view value) {
  bool any = false;
  // Example: "!" with value "x" over the texts {"ax", "b"} is false, since one text contains x.
  // Over no texts it is true.
  for (const auto& text : texts) any = any || Holds(t.op, text, value);
  return any != t.negated;
}

// ---- condition builders ----

Result<Cond> BuildAll(const Values&) {
  return Cond([](Pass&) -> Result<bool> { return true; });
}

template <bool kSender>
Result<Cond> BuildEnvelope(const Values& v) {
  if (v.size() < 2) return Err(ErrRulesNoArgs);
  auto t = ParseTextOp(v[0]);
  if (!t) return Err(t.error());
  // The rule's value is lowercased once here, but the envelope address is compared as it stands,
  // so an address with capitals never equals a lowercase value.
  return Cond([t = *t, value = helpers::utf8::ToLower(v[1])](Pass& p) -> Result<bool> {
    return TestTexts(t, {kSender ? p.item.Sender : p.item.Rcpt}, value);
  });
}

Result<Cond> BuildHeader(const Values& v) {
  if (v.size() < 3) return Err(ErrRulesNoArgs);
  static const std::map<std::string, std::string, std::less<>> kHeaders = {
      {"to", "To"}, {"from", "From"}, {"subject", "Subject"}, {"cc", "Cc"}};
  // Only these four header names are allowed, in any case; any other name fails the build with
  // ErrRulesUnknownCond.
  auto it = kHeaders.find(helpers::utf8::ToLower(v[0]));
  if (it == kHeaders.end()) return Err(ErrRulesUnknownCond);
  auto t = ParseTextOp(v[1]);
  if (!t) return Err(t.error());
  return Cond([t = *t, field = it->second, value = v[2]](Pass& p) -> Result<bool> {
    std::vector<std::string> texts;
    auto fields = p.msg.GetHeader()->FieldsByKey(field);
    while (fields && fields->Next())
      texts.push_back(helpers::utf8::ToLower(helpers::DecodeRFC2047(fields->Value())));
    return TestTexts(t, texts, helpers::utf8::ToLower(value));
  });
}

Result<Cond> BuildDate(const Values& v) {
  if (v.size() != 2) return Err(ErrRulesNoArgs);
  const std::string& op = v[0];
  if (op != "=" && op != ">=" && op != "<=") return Err(ErrRulesUnknownCompareOp);
  auto start = ParseDay(v[1]);
  if (!start)
    return Err(commerr::Wrap(ErrRulesDateParse, fmt::format("invalid date \"{}\"", v[1])));
  return Cond([op, start = *start](Pass&) -> Result<bool> {
    // end is the day's last second. "=" means now falls on that day, ">=" means from its start on,
    // and "<=" means up to its end. The test uses the current time, not any date of the message.
    int64_t now = NowSeconds(), end = start + 86399;
    if (op == ">=") return now >= start;
    if (op == "<=") return now <= end;
    return now >= start && now <= end;
  });
}

Result<int64_t> ParseSize(const std::string& s) {
  int64_t unit = 1;
  std::string_view digits = s;
  if (!digits.empty()) {
    char last = digits.back();
    // A k or m suffix multiplies by 1024 or 1048576, so "2k" is 2048 and "1M" is 1048576. A lone
    // "k" leaves no digits and fails.
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1048576;
    if (unit != 1) digits.remove_suffix(1);
  }
  auto n = ParseInt(digits);
  // The bounds are checked before multiplying, so *n * unit cannot overflow.
  if (!n || *n > std::numeric_limits<int64_t>::max() / unit ||
      *n < std::numeric_limits<int64_t>::min() / unit)
    return Err(NumberError(s));
  return *n * unit;
}

Result<Cond> BuildSize(const Values& v) {
  if (v.size() != 2) return Err(ErrRulesNoArgs);
  const std::string& op = v[0];
  if (op != "<" && op != "=" && op != ">") return Err(ErrRulesUnknownCompareOp);
  auto size = ParseSize(v[1]);
  if (!size) return Err(size.error());
  return Cond([op, size = *size](Pass& p) -> Result<bool> {
    // The size is that of the whole delivered message in bytes, header included.
    auto len = static_cast<int64_t>(p.item.Body.size());
    if (op == "<") return len < size;
    if (op == ">") return len > size;
    return len == size;
  });
}

// The message as the open queue store parses it, once per pass; the queue of the pass, not
// the registry's choice, so that a delivery costs no settings read for it.
Result<std::shared_ptr<ImapMessage>> Parse(const Context& c, const std::string& body) {
  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return Err(osteltypes::ErrNoOpenQueue);
  auto msg = queue->GetAsImapMessage(c, helpers::NewBytesReaderWriter(c, body));
  if (!msg) return Err(msg.error());
  // A success without a message counts as an error, so conditions can rely on p.msg.
  if (!*msg) return Err(ErrRulesMessageNil);
  return msg;
}

// Whether a decoded text part of the message holds the phrase, word by word. The parts are
// decoded and cut into words once per pass, whatever the number of body conditions.
bool BodyHolds(Pass& p, const std::string& phrase) {
  if (!p.bodyTexts) {
    p.bodyTexts.emplace();
    for (const auto& text : ostelfuncs::MsgDecodedTextParts(p.c, p.msg))
      p.bodyTexts->emplace_back(text);
  }
  return std::any_of(p.bodyTexts->begin(), p.bodyTexts->end(),
                     [&](const auto& text) { return rules::text_search::Match(text, phrase); });
}

Result<Cond> BuildBody(const Values& v) {
  if (v.size() < 2) return Err(ErrRulesNoArgs);
  // Only "=" and "!" are accepted for body text.
  if (v[0] != "=" && v[0] != "!") return Err(ErrRulesUnknownCompareOp);
  return Cond([negated = v[0] == "!", phrase = v[1]](Pass& p) -> Result<bool> {
    return BodyHolds(p, phrase) != negated;
  });
}

Result<Cond> BuildSpamScore(const Values& v) {
  if (v.size() != 2) return Err(ErrRulesNoArgs);
  const std::string& op = v[0];
  if (op != "=" && op != ">=" && op != "<=") return Err(ErrRulesUnknownCompareOp);
  auto want = ParseInt(v[1]);
  if (!want) return Err(NumberError(v[1]));
  return Cond([op, want = *want](Pass& p) -> Result<bool> {
    auto score = SpamScore(p);
    if (!score) return Err(score.error());
    // The score is read from the header each time the condition runs. No number in the field makes
    // the condition false for every operator.
    if (!*score) return false;
    if (op == ">=") return **score >= want;
    if (op == "<=") return **score <= want;
    return **score == want;
  });
}

CondBuilder FindCondition(std::string_view keyword) {
  // Keywords are matched exactly; BuildRuleCondition lowercases them first.
  static const std::map<std::string, CondBuilder, std::less<>> kConds = {
      {"all", BuildAll},
      {"date", BuildDate},
      {"from", BuildEnvelope<true>},
      {"to", BuildEnvelope<false>},
      {"header", BuildHeader},
      {"size", BuildSize},
      {"body", BuildBody},
      {"spam_score", BuildSpamScore}};
  auto it = kConds.find(keyword);
  return it == kConds.end() ? nullptr : it->second;
}

// ---- rules ----

// The rule's condition as one test over the combination of its entries.
Result<Cond> BuildRuleCondition(const RuleStruct& rule) {
  if (!rule.Condition) return Err(ErrRulesNoCondition);
  std::vector<Cond> conds;
  for (const auto& entry : rule.Condition->Conditions) {
    // Empty entries are skipped, so a rule of only empty entries has no tests.
    if (entry.empty()) continue;
    CondBuilder build = FindCondition(helpers::utf8::ToLower(entry[0]));
    if (!build) return Err(ErrRulesUnknownCond);
    auto cond = build(Values(entry.begin() + 1, entry.end()));
    if (!cond) return Err(cond.error());
    conds.push_back(std::move(*cond));
  }
  std::string op = helpers::utf8::ToLower(rule.Condition->Op);
  // The combinator is checked only after every entry has built, so an entry's error is reported
  // first.
  if (op != "and" && op != "or") return Err(ErrRulesUnknownOp);
  bool any = op == "or";
  // Evaluation stops at the first result equal to any: "or" returns true on the first true, "and"
  // returns false on the first false. With no tests, "and" is true and "or" is false. An error
  // from any test ends the evaluation and is returned.
  return Cond([any, conds = std::move(conds)](Pass& p) -> Result<bool> {
    for (const auto& cond : conds) {
      auto r = cond(p);
      if (!r) return Err(r.error());
      if (*r == any) return any;
    }
    return !any;
  });
}

Error RunActions(Pass& p, const RuleStruct& rule) {
  // Actions run in order, and the first error skips the rule's remaining actions. State changes
  // made by earlier actions stay.
  if (!rule.Action) return ErrRulesNoAction;
  for (const auto& entry : rule.Action->Actions) {
    if (entry.empty()) continue;
    detail::Action act = detail::FindAction(helpers::utf8::ToLower(entry[0]));
    if (!act) return ErrRulesUnknownAction;
    if (Error e = act(p, Values(entry.begin() + 1, entry.end()))) return e;
  }
  return {};
}

// Steps 3 to 5 of a pass: the rules in order over the parsed message.
Error RunRules(const Context& c, mbox::MBox* box, const DeliveryItem& item,
               const std::vector<const RuleStruct*>& rules, DeliveryState& state) {
  // Most mailboxes have no rules: their deliveries need no parse of the message.
  if (std::all_of(rules.begin(), rules.end(), [](const RuleStruct* r) { return r->Disabled; }))
    return {};
  // Reached only when at least one rule is enabled. With none enabled, including no rules at all,
  // the state is left untouched.
  auto parsed = Parse(c, item.Body);
  if (!parsed) return Trace(parsed.error());
  Pass p{c, box, item, **parsed, state};
  Error err;
  // Conditions are built anew for each delivery. The first error ends the loop and is returned
  // after the message is closed.
  for (size_t i = 0; i < rules.size() && !err; ++i) {
    const RuleStruct& rule = *rules[i];
    if (rule.Disabled) continue;
    auto cond = BuildRuleCondition(rule);
    // A condition that fails to build is handled like one that fails to evaluate.
    auto matched = cond ? (*cond)(p) : Result<bool>(Err(cond.error()));
    if (matched && *matched) {
      if (Error e = RunActions(p, rule)) matched = Err(e);
    }
    if (!matched) {
      journal::Debug(
          c, fmt::format("{} incoming rule {} (\"{}\") of {}: {}", box ? "user" : "global", i,
                         rule.Name, box ? box->email() : item.Rcpt, matched.error().Text()));
      err = Trace(matched.error());
    } else if (state.StopProcess) {
      break;
    }
  }
  // A close error is only logged and never replaces the pass's result.
  if (Error e = (*parsed)->Close()) journal::Debug(c, Trace(e));
  return err;
}

}  // namespace

// Passing an empty function restores the system clock.
void SetClock(std::function<int64_t()> now) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(now);
}

Result<DeliveryState> GlobalRulesProcess(const Context& c, const std::string& domain,
                                         const DeliveryItem& item, mbox::MBox* box) {
  // The mailbox supplies the domain's global rules when given, otherwise the mail storage does;
  // null entries are skipped.
  auto rules = box ? box->GetParsedGlobalRules(c, domain)
                   : plugins::actions::mailstorage::GetParsedGlobalRules(c, domain);
  if (!rules) return Err(rules.error());
  std::vector<const RuleStruct*> list;
  for (const auto& r : *rules)
    if (r) list.push_back(r.get());
  DeliveryState state;
  // The global pass always runs without a mailbox, even when box is given. Its journal entries
  // take the global form, folder actions see only system folders, and it starts from an empty
  // state.
  if (Error e = RunRules(c, nullptr, item, list, state)) return Err(e);
  return state;
}

Result<DeliveryState> Process(const Context& c, mbox::MBox& box, const DeliveryItem& item,
                              DeliveryState state) {
  // When the global pass has stopped the rules, the user's rules are not run and the state is
  // returned as is. Otherwise the user's rules continue from that state.
  if (state.StopProcess) return state;
  auto rules = box.GetParsedRules(c);
  if (!rules) return Err(rules.error());
  std::vector<const RuleStruct*> list;
  for (const auto& r : *rules) list.push_back(&r);
  if (Error e = RunRules(c, &box, item, list, state)) return Err(e);
  return state;
}

}  // namespace mailengine::rules
