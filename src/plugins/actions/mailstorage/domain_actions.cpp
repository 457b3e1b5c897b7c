/*
 * Shared steps behind the action facades. An action with no result is made on the plugin that
 * getPluginByMailDomain finds for the domain. An address is cut down to its domain. Each local
 * domain's storage is asked a probe, and AnyDomainAnswers keeps only whether any of them said yes.
 */
#include "plugins/actions/mailstorage/domain_actions.h"

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;

Error Run(const Context& c, const std::string& domain, std::string_view action,
          osteltypes::DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Trace(p.error());
  if (Error err = osteltypes::DoNoResult(**p, c, action, std::move(args))) return Trace(err);
  return {};
}

Result<std::string> DomainOfAddress(std::string_view address) {
  std::string_view a = helpers::utf8::TrimSpace(address);
  size_t at = a.find('@');
  // For example, " a@b@c " trims to "a@b@c" and gives "b", while "a@" leaves an empty domain and
  // gives ErrInvalidEmail.
  if (at == std::string_view::npos) return Err(ErrInvalidEmail);
  std::string_view rest = a.substr(at + 1);
  std::string domain(rest.substr(0, rest.find('@')));
  if (domain.empty()) return Err(ErrInvalidEmail);
  return domain;
}

Result<std::vector<std::string>> DomainsAnswering(const Context& c, std::string_view probe) {
  auto domains = GetLocalDomains(c);
  if (!domains) return Err(domains.error());
  std::vector<std::string> out;
  for (const auto& d : *domains) {
    auto p = getPluginByMailDomain(c, d);
    if (!p) return Err(p.error());
    if (osteltypes::DoProbe(**p, c, probe, {})) out.push_back(d);
  }
  return out;
}

bool AnyDomainAnswers(const Context& c, std::string_view probe) {
  auto domains = DomainsAnswering(c, probe);
  if (!domains) {
    journal::Debug(c, Trace(domains.error()));
    return false;
  }
  return !domains->empty();
}

}  // namespace plugins::actions::mailstorage
