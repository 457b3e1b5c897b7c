// The settings of one LDAP user-database source: how to reach and bind to its directory
// servers, where users, groups, aliases and alternative addresses live, and which
// attributes feed the global address list. Field names are the settings keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plugins::modules::userdb::ldap::structs {

struct LdapConnectionParams {
  int64_t CacheTTL = 10;
  std::string UserAddSearchFilter;
  std::string UserQuotaAttr;
  std::string UserRDNAttr;
  std::string MemberofAttr;
  std::string UserMailAttr;
  std::string AliasObjectclass;
  std::string AliasMailAttr;
  std::string AliasRedirectAttr;
  std::string AlternateMailAttr;
  std::string UserObjectclass;
  std::string GroupAddSearchFilter;
  std::string GroupObjectclass;
  std::string GroupMailAttr;
  std::string GroupMemberAttr;
  bool GroupMemberDn = false;
  std::string GroupNameAttr;
  std::string MasterUserGroup;
  std::string MasterUserGroupNameAttr;
  std::vector<std::string> ConnectURIs;
  std::string ConnectBindDN;
  std::string ConnectPassword;
  std::string ConnectBaseDN;
  bool EmailAlternate = false;
  bool EmailRedirect = false;
  bool EmailGroups = false;
  std::string GALObjectsFilter;
  std::string GALUserNameAttr;
  std::string GALUserEmailAttr;
  std::string GALUserAltEmailAttr;
  std::string GALUserPhoneAttr;
  std::string GALUserPhotoAttr;
  std::string GALUserBirthdayAttr;
  std::string GALUserAddressAttr;
  std::string GALUserOrganizationAttr;
  std::string GALUserRoleAttr;
  std::string GALGroupNameAttr;
  std::string GALGroupEmailAttr;
  std::string GALAliasNameAttr;
  std::string GALAliasEmailAttr;

  bool operator==(const LdapConnectionParams&) const = default;
};

// Every cached answer of a source lives at least this many seconds.
inline constexpr int64_t kMinCacheTTL = 10;

}  // namespace plugins::modules::userdb::ldap::structs
