// What the collection and rule facades of this directory do around one named action: find
// the domain's mail-storage plugin, make the action, check the answer's kind and trace what
// failed. Also what several of them share: the domain of an address, the domains whose
// storage answers a probe true, and deleting each row of a page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

// One action that promises no result.
Error Run(const Context& c, const std::string& domain, std::string_view action,
          osteltypes::DoArgs args);
// One action whose answer must be of kind T.
template <class T>
Result<T> RunAs(const Context& c, const std::string& domain, std::string_view action,
                osteltypes::DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return commerr::Err(p.error());
  auto r = osteltypes::DoAs<T>(**p, c, action, std::move(args));
  if (!r) return commerr::Err(r.error());
  return r;
}

// One action that promises one record or none.
template <class R>
Result<osteltypes::Record<R>> RunRecord(const Context& c, const std::string& domain,
                                        std::string_view action, osteltypes::DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return commerr::Err(p.error());
  auto r = osteltypes::DoRecord<R>(**p, c, action, std::move(args));
  if (!r) return commerr::Err(r.error());
  return r;
}

// One paged list action.
template <class R>
Result<osteltypes::Page<R>> RunPage(const Context& c, const std::string& domain,
                                    std::string_view action, osteltypes::DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return commerr::Err(p.error());
  auto r = osteltypes::DoPage<R>(**p, c, action, std::move(args));
  if (!r) return commerr::Err(r.error());
  return r;
}

// The domain of an address as the address writes it: the text after the first "@", up to a
// second one, the address trimmed of white space first; ErrInvalidEmail when it is empty.
Result<std::string> DomainOfAddress(std::string_view address);

// The local domains (registry order) whose storage answers the probe true; a domain whose
// plugin cannot be found ends the call, a failing probe counts as false.
Result<std::vector<std::string>> DomainsAnswering(const Context& c, std::string_view probe);
// Whether any does; a failure is logged and answers false.
bool AnyDomainAnswers(const Context& c, std::string_view probe);

// Deletes each row of the page in order with del (a null row is skipped); the first failure,
// the page's own among them, stops the walk.
template <class R, class Del>
Error DeleteEach(const Result<osteltypes::Page<R>>& page, Del del) {
  if (!page) return commerr::Trace(page.error());
  for (const auto& row : page->Rows) {
    if (!row) continue;
    if (Error err = del(*row)) return commerr::Trace(err);
  }
  return {};
}

}  // namespace plugins::actions::mailstorage
