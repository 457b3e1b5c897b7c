/*
 * Builds the outgoing-rule vocabulary. GetOptions turns the group names and group addresses into
 * [g, g] choices, then fills the schema's conditions and actions and the two selection lists the
 * form offers. GetSchemaActions takes its follow-up list from the values of GetSelectionsActions,
 * so that list sets both what the form offers and what may follow each non-allow action. The relay
 * action also gets a Mask: MaskSmartHost hides its password for display, and
 * RestoreSmartHostPasswords puts the stored password back into a post. Both cut the relay value
 * with Relay.
 */
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"

#include <optional>

#include "ctl_ng/rules/structs/inputs.h"

namespace ctl_ng::rules::outgoing_rules_options {

using structs::SchemaAction;
using structs::SchemaCondition;

namespace {

// Each name is both the caption and the stored value, so "staff" becomes ["staff","staff"]; an
// empty list gives a select with no options.
std::vector<StrList> Choices(const StrList& items) {
  std::vector<StrList> out;
  out.reserve(items.size());
  for (const auto& g : items) out.push_back({g, g});
  return out;
}

// "[user:pass@]host[:port]" cut as the relay client reads it: the host part follows the
// last "@", the user name stops at the first ":".
struct Relay {
  std::string user, pass, hostport;
  bool hasPass = false;

  // Example: for "user:p@ss:w@mx:587" the last "@" gives hostport "mx:587", and the credentials
  // "user:p@ss:w" split at the first ":" into user "user" and pass "p@ss:w". With no "@" the whole
  // value is hostport and hasPass stays false.
  static Relay Of(const std::string& v) {
    Relay r;
    size_t at = v.rfind('@');
    if (at == std::string::npos) {
      r.hostport = v;
      return r;
    }
    std::string creds = v.substr(0, at);
    r.hostport = v.substr(at + 1);
    size_t colon = creds.find(':');
    r.user = creds.substr(0, colon);
    // hasPass tells "user:@host" (an empty password) apart from "user@host" (no password); pass is
    // empty in both.
    if (colon != std::string::npos) {
      r.hasPass = true;
      r.pass = creds.substr(colon + 1);
    }
    return r;
  }
  // Drops the port so that matching ignores it: "mx:587" gives "mx", and a hostport with no ":" is
  // returned whole.
  std::string Host() const { return hostport.substr(0, hostport.find(':')); }
  // Always writes "user:pass@", so both callers use it only after a password was found.
  std::string Text() const { return user + ":" + pass + "@" + hostport; }
};

}  // namespace

std::string MaskSmartHost(const std::string& value) {
  Relay r = Relay::Of(value);
  // Values with no password or an empty one come back unchanged, so "user:@mx" and "mx:25" are
  // shown as typed.
  if (!r.hasPass || r.pass.empty()) return value;
  r.pass = kPasswordMask;
  return r.Text();
}

void RestoreSmartHostPasswords(osteltypes::RuleStruct& posted,
                               const osteltypes::RuleStruct* stored) {
  // A post with no action part has nothing to restore.
  if (!posted.Action) return;
  // old stays null when there is no stored rule or it has no action part; then every masked
  // password becomes empty.
  const auto* old = stored && stored->Action ? &stored->Action->Actions : nullptr;
  // The stored relay password of user at host: the action at the same place first (two
  // relays of one user and host may hold different passwords), else the first such.
  auto storedPass = [&](size_t at, const Relay& r) -> std::optional<std::string> {
    if (!old) return std::nullopt;
    auto match = [&](size_t i) -> std::optional<std::string> {
      const auto& a = (*old)[i];
      // A stored action supplies a password only if it is a relay action that has one and has the
      // same user and the same host, whatever the port.
      if (a.size() < 2 || a[0] != kSmartHostKW) return std::nullopt;
      Relay o = Relay::Of(a[1]);
      if (!o.hasPass || o.user != r.user || o.Host() != r.Host()) return std::nullopt;
      return o.pass;
    };
    // Same index first: two relays of "u@mx" at positions 0 and 1 each get back their own
    // password. The scan below serves actions that moved or were inserted.
    if (at < old->size())
      if (auto p = match(at)) return p;
    for (size_t i = 0; i < old->size(); ++i)
      if (auto p = match(i)) return p;
    return std::nullopt;
  };
  auto& acts = posted.Action->Actions;
  for (size_t j = 0; j < acts.size(); ++j) {
    auto& act = acts[j];
    if (act.size() < 2 || act[0] != kSmartHostKW) continue;
    Relay r = Relay::Of(act[1]);
    // Only the exact mask is replaced; a newly typed password is kept as posted.
    if (!r.hasPass || r.pass != kPasswordMask) continue;
    // With no stored match the password becomes empty, giving "user:@host".
    r.pass = storedPass(j, r).value_or("");
    act[1] = r.Text();
  }
}

std::map<std::string, SchemaCondition> GetSchemaConditions(const std::vector<StrList>& groupsSel) {
  auto text = structs::InputOf("text");
  auto group = structs::SelectOver(groupsSel);
  std::map<std::string, SchemaCondition> m;
  // The three ints are the positions in a condition's Args of the key, the operator and the value.
  // A header entry has a leading "header", so its key, the header name, is at 1.
  m["to"] = {"to", 0, 1, 2, structs::TextOperators(), "text", text};
  m["from"] = {"from", 0, 1, 2, structs::TextOperators(), "text", text};
  m["header"] = {"header", 1, 2, 3, structs::TextOperators(), "text", text};
  m["body"] = {"body", 0, 1, 2, {{"=", "содержит"}, {"!", "не содержит"}}, "text", text};
  // Has no operator, no value and no input.
  m["all"] = {"all", 0, -1, -1, {}, "none", nullptr};
  m["from_group"] = {"from_group", 0, 1, 2, structs::GroupOperators(), "list", group};
  m["to_group"] = {"to_group", 0, 1, 2, structs::GroupOperators(), "list", group};
  return m;
}

std::map<std::string, SchemaAction> GetSchemaActions(const std::vector<StrList>& groupsSel,
                                                     const std::vector<StrList>& gEmailsSel) {
  StrList allActions;
  for (const auto& a : GetSelectionsActions()) allActions.push_back(a.Value);
  // Once an allow action is chosen, only allow actions may follow it. Every other action may be
  // followed by any value of GetSelectionsActions, itself included.
  const StrList onlyAllow{"allow_external", "allow_groups", "allow_in_group", "allow_any"};
  auto none = structs::Nothing();
  auto rewrite = structs::InputStartingWith("text", structs::kExampleRewrite);
  auto address = structs::InputStartingWith("text", structs::kExampleAddress);
  auto count = structs::InputStartingWith("number", "10");
  auto groups = structs::SelectOver(groupsSel);
  auto gEmails = structs::SelectOver(gEmailsSel);
  // Every action built here has an empty DefaultValue and a null Mask; the relay's Mask is set
  // after it is built.
  auto act = [](const std::string& kw, const std::string& type, std::vector<StrList> sel,
                const StrList& next, structs::ValInput f) {
    return SchemaAction{kw, type, "", std::move(sel), next, std::move(f), nullptr};
  };
  std::map<std::string, SchemaAction> m;
  m["transform_from_address"] = act("transform_from_address", "text", {}, allActions, rewrite);
  m["transform_to_address"] = act("transform_to_address", "text", {}, allActions, rewrite);
  m["copy_to"] = act("copy_to", "text", {}, allActions, address);
  m["premoderation"] = act("premoderation", "text", {}, allActions, address);
  // kSmartHostKW must stay equal to the relay literal in GetSelectionsActions, or the schema and
  // the selection lose their common key.
  m[kSmartHostKW] = act(kSmartHostKW, "text", {}, allActions,
                        structs::InputStartingWith("text", "[user:pass@]host[:port]"));
  m[kSmartHostKW].Mask = MaskSmartHost;
  m["reject_external"] = act("reject_external", "none", {}, allActions, none);
  m["reject_external_count"] = act("reject_external_count", "number", {}, allActions, count);
  m["reject_internal_count"] = act("reject_internal_count", "number", {}, allActions, count);
  // Group-address actions offer and render gEmailsSel; the member actions offer and render the
  // group names.
  m["reject_groups"] = act("reject_groups", "text", gEmailsSel, allActions, gEmails);
  m["reject_in_group"] = act("reject_in_group", "text", groupsSel, allActions, groups);
  m["reject_any"] = act("reject_any", "none", {}, allActions, none);
  m["allow_external"] = act("allow_external", "none", {}, onlyAllow, none);
  m["allow_groups"] = act("allow_groups", "text", gEmailsSel, onlyAllow, gEmails);
  m["allow_in_group"] = act("allow_in_group", "text", groupsSel, onlyAllow, groups);
  m["allow_any"] = act("allow_any", "none", {}, onlyAllow, none);
  m["send_response"] =
      act("send_response", "text", {}, allActions,
          structs::TextAreaStartingWith(
              "Ваше сообщение было изменено или заблокировано почтовым сервисом."));
  return m;
}

std::vector<structs::SelCondition> GetSelectionsConditions() {
  // This order is the order the form lists: address entries, subject, body, group entries, then
  // "all" last.
  auto out = structs::AddressEntries();
  out.push_back({"Тема", "Subject", {"header", "Subject", "=", "some subject"}});
  out.push_back({"Тело письма", "body", {"body", "=", "hello"}});
  for (auto& e : structs::GroupEntries()) out.push_back(std::move(e));
  out.push_back(structs::AllEntry());
  return out;
}

std::vector<structs::SelAction> GetSelectionsActions() {
  // The transform entries come first, then the fourteen below. GetSchemaActions builds its
  // follow-up lists from these values.
  auto out = structs::TransformActions();
  const std::vector<structs::SelAction> rest = {
      {"Добавить копию сообщения", "copy_to"},
      {"Отправить на премодерацию", "premoderation"},
      {"Отправить через смарт-хост", "send_via_smart-host"},
      {"Запретить доставку внешним пользователям", "reject_external"},
      {"Запретить доставку больше N писем внешним пользователям в день", "reject_external_count"},
      {"Запретить доставку больше N писем внутренним пользователям в день",
       "reject_internal_count"},
      {"Запретить доставку группе", "reject_groups"},
      {"Запретить доставку участникам группы", "reject_in_group"},
      {"Запретить доставку", "reject_any"},
      {"Разрешить доставку внешним пользователям", "allow_external"},
      {"Разрешить доставку группе", "allow_groups"},
      {"Разрешить доставку участникам группы", "allow_in_group"},
      {"Разрешить доставку", "allow_any"},
      {"Уведомить отправителя сообщением при срабатывании правила", "send_response"},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

structs::Options GetOptions(const StrList& groups, const StrList& gEmails) {
  auto groupsSel = Choices(groups);
  auto gEmailsSel = Choices(gEmails);
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions(groupsSel);
  o.Schema.Actions = GetSchemaActions(groupsSel, gEmailsSel);
  o.Selections.Conditions = GetSelectionsConditions();
  o.Selections.Actions = GetSelectionsActions();
  return o;
}

}  // namespace ctl_ng::rules::outgoing_rules_options
