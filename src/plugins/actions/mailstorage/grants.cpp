/*
 * Member definitions of Grants for the two access kinds instantiated at the end. Each method
 * forwards to Run or RunPage with the action name and id key held in a_, so one body serves
 * calendars and address books. Revoke builds on List when no grantee is named.
 */
#include "plugins/actions/mailstorage/grants.h"

#include "plugins/actions/mailstorage/domain_actions.h"

namespace plugins::actions::mailstorage {

using osteltypes::Flag;
using osteltypes::Id;
using osteltypes::Pagination;
using osteltypes::Text;

template <class Access>
Error Grants<Access>::Add(const Context& c, const std::string& domain, int64_t id,
                          const Grantee& to, const std::string& permissions) const {
  return Run(c, domain, a_.add,
             {{"domain", Text(domain)},
              {"access_to", Text(to.Name)},
              {a_.id_key, Id{id}},
              {"permissions", Text(permissions)},
              {"is_group", Flag{to.IsGroup}}});
}

template <class Access>
Result<osteltypes::Page<Access>> Grants<Access>::List(const Context& c, const std::string& domain,
                                                      int64_t id, bool groups,
                                                      const std::string& search, int64_t page_num,
                                                      int64_t page_size) const {
  return RunPage<Access>(c, domain, a_.list,
                         {{"domain", Text(domain)},
                          {a_.id_key, Id{id}},
                          {"is_group", Flag{groups}},
                          {"pagination", Pagination{search, page_num, page_size}}});
}

template <class Access>
Error Grants<Access>::Update(const Context& c, const std::string& domain, int64_t id,
                             const Grantee& to, const std::string& permissions) const {
  return Run(c, domain, a_.update,
             {{"domain", Text(domain)},
              {a_.id_key, Id{id}},
              {"access_to", Text(to.Name)},
              {"permissions", Text(permissions)},
              {"is_group", Flag{to.IsGroup}}});
}

template <class Access>
Error Grants<Access>::Revoke(const Context& c, const std::string& domain, int64_t id,
                             const Grantee& to, const std::string& search, int64_t page_num,
                             int64_t page_size) const {
  // The grantee's IsGroup is used for every revoke, which matches the kind List was asked for when
  // a page is walked.
  auto revoke = [&](const std::string& who) {
    return Run(c, domain, a_.revoke,
               {{"domain", Text(domain)},
                {a_.id_key, Id{id}},
                {"access_to", Text(who)},
                {"is_group", Flag{to.IsGroup}}});
  };
  // A named grantee revokes just that one grant and no listing is made; the search and page
  // arguments then go unused.
  if (!to.Name.empty()) return revoke(to.Name);
  // Rows are revoked in page order by their AccessTo. A failing page or revoke returns at once,
  // and the grants revoked before it stay revoked.
  return DeleteEach(List(c, domain, id, to.IsGroup, search, page_num, page_size),
                    [&](const Access& grant) { return revoke(grant.AccessTo); });
}

// Only these two kinds exist. The member definitions live in this file, so any other Access type
// would find none at link time.
template class Grants<osteltypes::CalendarAccess>;
template class Grants<osteltypes::BookAccess>;

}  // namespace plugins::actions::mailstorage
