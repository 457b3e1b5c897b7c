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

// Calls f(name, field) for every field in declaration order; the names are the settings
// keys and the record's JSON keys. P is the record, const or not.
template <class P, class F>
void ForEachField(P& p, F&& f) {
  f("CacheTTL", p.CacheTTL);
  f("UserAddSearchFilter", p.UserAddSearchFilter);
  f("UserQuotaAttr", p.UserQuotaAttr);
  f("UserRDNAttr", p.UserRDNAttr);
  f("MemberofAttr", p.MemberofAttr);
  f("UserMailAttr", p.UserMailAttr);
  f("AliasObjectclass", p.AliasObjectclass);
  f("AliasMailAttr", p.AliasMailAttr);
  f("AliasRedirectAttr", p.AliasRedirectAttr);
  f("AlternateMailAttr", p.AlternateMailAttr);
  f("UserObjectclass", p.UserObjectclass);
  f("GroupAddSearchFilter", p.GroupAddSearchFilter);
  f("GroupObjectclass", p.GroupObjectclass);
  f("GroupMailAttr", p.GroupMailAttr);
  f("GroupMemberAttr", p.GroupMemberAttr);
  f("GroupMemberDn", p.GroupMemberDn);
  f("GroupNameAttr", p.GroupNameAttr);
  f("MasterUserGroup", p.MasterUserGroup);
  f("MasterUserGroupNameAttr", p.MasterUserGroupNameAttr);
  f("ConnectURIs", p.ConnectURIs);
  f("ConnectBindDN", p.ConnectBindDN);
  f("ConnectPassword", p.ConnectPassword);
  f("ConnectBaseDN", p.ConnectBaseDN);
  f("EmailAlternate", p.EmailAlternate);
  f("EmailRedirect", p.EmailRedirect);
  f("EmailGroups", p.EmailGroups);
  f("GALObjectsFilter", p.GALObjectsFilter);
  f("GALUserNameAttr", p.GALUserNameAttr);
  f("GALUserEmailAttr", p.GALUserEmailAttr);
  f("GALUserAltEmailAttr", p.GALUserAltEmailAttr);
  f("GALUserPhoneAttr", p.GALUserPhoneAttr);
  f("GALUserPhotoAttr", p.GALUserPhotoAttr);
  f("GALUserBirthdayAttr", p.GALUserBirthdayAttr);
  f("GALUserAddressAttr", p.GALUserAddressAttr);
  f("GALUserOrganizationAttr", p.GALUserOrganizationAttr);
  f("GALUserRoleAttr", p.GALUserRoleAttr);
  f("GALGroupNameAttr", p.GALGroupNameAttr);
  f("GALGroupEmailAttr", p.GALGroupEmailAttr);
  f("GALAliasNameAttr", p.GALAliasNameAttr);
  f("GALAliasEmailAttr", p.GALAliasEmailAttr);
}

// Every cached answer of a source lives at least this many seconds.
inline constexpr int64_t kMinCacheTTL = 10;

}  // namespace plugins::modules::userdb::ldap::structs
