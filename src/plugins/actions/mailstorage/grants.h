// Access grants, the one form that calendars, address books and shared folders share: a
// grant lets a Grantee (one address, or every member of a group) into one collection of a
// domain; grants are made, listed a kind (addresses or groups) and a page at a time, and
// revoked one by one or a page at once. Calendar and address-book grants also carry
// permissions; shared-folder grants are listed with their folder (GetSharedFolder).
//
// These facades take no acting user for access decisions: callers check ownership or
// permission first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

// Who a grant is for: an address, or a group name when IsGroup is set.
struct Grantee {
  std::string Name;
  bool IsGroup = false;
};

// The grants of a kind of collection with numeric ids: the names of its four actions and the
// key the collection's id travels under. Every action carries the mail domain under
// "domain" and the grantee under "access_to" and "is_group".
template <class Access>
class Grants {
 public:
  struct Actions {
    std::string_view add, list, update, revoke;
    const char* id_key;
  };
  constexpr explicit Grants(Actions a) : a_(a) {}

  Error Add(const Context& c, const std::string& domain, int64_t id, const Grantee& to,
            const std::string& permissions) const;
  // The grants of one kind, the owner's row left out.
  Result<osteltypes::Page<Access>> List(const Context& c, const std::string& domain, int64_t id,
                                        bool groups, const std::string& search, int64_t page_num,
                                        int64_t page_size) const;
  Error Update(const Context& c, const std::string& domain, int64_t id, const Grantee& to,
               const std::string& permissions) const;
  // A grantee without a name revokes every grant of its kind on the given page; the first
  // failure stops the walk.
  Error Revoke(const Context& c, const std::string& domain, int64_t id, const Grantee& to,
               const std::string& search, int64_t page_num, int64_t page_size) const;

 private:
  Actions a_;
};

extern template class Grants<osteltypes::CalendarAccess>;
extern template class Grants<osteltypes::BookAccess>;

// The collections a user may see in the order lists show them: the user's own first, then
// the others, each group by id, highest first. Null rows (which a plugin should never send)
// sort last and count as not owned.
template <class R>
void OwnFirst(osteltypes::RecordList<R>& rows, const std::string& user) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a && !b;
    return a->Id > b->Id;
  });
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const auto& r) { return r && r->Owner == user; });
}

}  // namespace plugins::actions::mailstorage
