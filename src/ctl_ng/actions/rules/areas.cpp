// The rule areas menu and the domain choice that leads to a domain's incoming or outgoing
// rule list.
#include <fmt/format.h>

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/actions/rules/rules.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace ctl_ng::actions::rules {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using e::El;

// The first two entries lead to the domain choice, carrying the list action to open next and the
// adjective for its title. The third opens the system-wide address list directly, since it has no
// domain.
Result RulesTypes(const ctx::Context&, structs::Session&, Params&) {
  const tk::Menu m = pattern::CtlMenu();
  Result r;
  r.Title = "Глобальные правила для";
  El areas = e::Ul(
      {{"class", "list-group"}},
      m.Item("rules_domains", "Входящих писем", "btn btn-link",
             {{"rule_type_action", "rules_global_list"}, {"rule_type_name", "входящих"}}),
      m.Item("rules_domains", "Исходящих писем", "btn btn-link",
             {{"rule_type_action", "rules_outgoing_global_list"}, {"rule_type_name", "исходящих"}}),
      m.Item("rules_address_global_list", "Изменения адресов", "btn btn-link"));
  return pattern::Framed(std::move(r), std::move(areas));
}

Result Domains(const ctx::Context& c, structs::Session&, Params& p) {
  auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!domains) return pattern::Fail(c, domains.error());
  tk::KvList choices;
  // Only the first domain is preselected, because choices is empty only before the first push. For
  // domains {a.test, b.test}, a.test gets "selected".
  for (const auto& d : *domains) choices.push_back({d, d, choices.empty() ? "selected" : ""});
  // Posted by the menu above, or by a domain store's back action, which sends the same two fields.
  const std::string typeName = pattern::Value(p, "rule_type_name");
  Result r;
  r.Title = fmt::format("Настройки глобальных {} правил для следующего домена", typeName);
  r.BackAction = tk::BackAction{"rules_rules_types", {}};
  // The drop list posts "mail_domain" to the action named in "rule_type_action", for example
  // "rules_global_list".
  El choice =
      pattern::CtlMenu().DropListItem(pattern::Value(p, "rule_type_action"), "", "mail_domain",
                                      "Далее", "btn btn-outline-primary btn-block", {}, choices);
  return pattern::Framed(
      std::move(r),
      pattern::CenteredTable({e::Tr(e::Td(e::Text("Почтовый домен")), e::Td(choice))}));
}

}  // namespace ctl_ng::actions::rules
