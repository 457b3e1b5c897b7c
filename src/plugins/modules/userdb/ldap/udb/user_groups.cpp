// Group queries: the groups of one user and the names or addresses of all groups.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/string_set.h"
#include "libs/helpers/text.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

// A linear search that keeps first-seen order.
void AddOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

// With MemberofAttr set, member-of links are followed up from the user's entry, so nested groups
// are included. Otherwise, with GroupMemberAttr set, groups that list the user directly are
// searched, one level only.
Result<std::vector<std::string>> ActiveConn::UserGroups(const Context& c,
                                                        const std::string& email) {
  std::vector<std::string> names;
  const std::string addr(helpers::TrimSpace(email));
  // An invalid address gives an empty list, not an error, unlike the single-address lookups.
  if (!IsEmail(addr)) return names;
  if (!Params.MemberofAttr.empty()) {
    auto user = Search(c, "",
                       WithUserFilter(fmt::format("(&(objectClass={})({}={})({}=*))",
                                                  Params.UserObjectclass, Params.UserMailAttr,
                                                  EscapeFilter(addr), Params.MemberofAttr)),
                       Scope::kSubtree, {Params.MemberofAttr});
    if (!user) return commerr::Err(user.error());
    // A user without member-of values matches nothing, so the list stays empty.
    if (!user->empty())
      if (Error e = WalkUp(c, user->front().DN, names)) return commerr::Err(e);
    return names;
  }
  // With neither attribute configured, no search is made.
  if (Params.GroupMemberAttr.empty()) return names;
  auto user = Search(c, "",
                     WithUserFilter(fmt::format("({}={})", Params.UserMailAttr, EscapeFilter(addr))),
                     Scope::kSubtree, {"dn"});
  if (!user) return commerr::Err(user.error());
  if (user->empty()) return names;
  const std::string& dn = user->front().DN;
  // GroupMemberDn decides whether groups store members as full DNs or as the value FirstRDNValue
  // takes from the DN.
  const std::string member = Params.GroupMemberDn ? dn : FirstRDNValue(dn);
  auto groups = Search(c, "",
                       WithGroupFilter(fmt::format("(&(objectClass={})({}={}))", Params.GroupObjectclass,
                                                   Params.GroupMemberAttr, EscapeFilter(member))),
                       Scope::kSubtree, {Params.GroupNameAttr});
  if (!groups) return commerr::Err(groups.error());
  // Duplicate names are dropped and the search order is kept.
  for (const Entry& g : *groups) AddOnce(names, g.First(Params.GroupNameAttr));
  return names;
}

// Every group above an entry, through the member-of attribute. A name met before is not
// followed again, which ends every cycle.
Error ActiveConn::WalkUp(const Context& c, const std::string& dn, std::vector<std::string>& names) {
  // The presence filter makes an entry without member-of values come back empty, which ends this
  // branch.
  auto self = Read(c, dn, fmt::format("({}=*)", Params.MemberofAttr), {Params.MemberofAttr});
  if (!self) return commerr::Trace(self.error());
  // When GroupAddSearchFilter is set, each parent must also match it, joined with AND.
  const std::string group_filter =
      Params.GroupAddSearchFilter.empty()
          ? std::string("(objectClass=*)")
          : fmt::format("(&{}{})", "(objectClass=*)", Params.GroupAddSearchFilter);
  for (const Entry& e : *self) {
    for (const std::string& m : e.Values(Params.MemberofAttr)) {
      auto group = Read(c, m, group_filter, {"dn", Params.GroupNameAttr, Params.MemberofAttr});
      if (!group) return commerr::Trace(group.error());
      // A parent that fails the group filter is skipped, and its own parents are not followed.
      if (group->empty()) continue;
      const Entry& g = group->front();
      const std::string name = g.First(Params.GroupNameAttr);
      // Two different groups that share a name count as one, and the second one's parents are not
      // walked.
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      // Recursion happens only when the group has member-of values, so its depth follows the
      // nesting depth.
      if (!g.Values(Params.MemberofAttr).empty())
        if (Error err = WalkUp(c, g.DN, names)) return commerr::Trace(err);
    }
  }
  return {};
}

Result<std::vector<std::string>> ActiveConn::GroupAttrList(const Context& c,
                                                           const std::string& attr) {
  // An empty list is returned when EmailGroups is off or no group class is configured.
  if (!Params.EmailGroups || Params.GroupObjectclass.empty()) return std::vector<std::string>{};
  auto groups = Search(c, "", WithGroupFilter(fmt::format("(objectClass={})", Params.GroupObjectclass)),
                       Scope::kSubtree, {attr});
  if (!groups) return commerr::Err(groups.error());
  helpers::StringSet set;
  // Only the first value of the attribute is taken from each group.
  for (const Entry& g : *groups) set.Add(g.First(attr));
  return set.Get();
}

Result<std::vector<std::string>> ActiveConn::GroupList(const Context& c) {
  return GroupAttrList(c, Params.GroupNameAttr);
}

Result<std::vector<std::string>> ActiveConn::GroupEmailList(const Context& c) {
  return GroupAttrList(c, Params.GroupMailAttr);
}

}  // namespace plugins::modules::userdb::ldap::udb
