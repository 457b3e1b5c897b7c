// The global address list: directory entries of users, groups and aliases turned into
// address-book records.
#include <fmt/format.h>

#include "libs/helpers/text.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

using osteltypes::GALObjectInfo;

// The first value of a named attribute; nothing when the name setting is empty.
std::string Field(const Entry& e, const std::string& attr) {
  // Lets a GAL field left unset in the settings read as empty instead of querying an attribute
  // with no name.
  return attr.empty() ? std::string() : e.First(attr);
}

// Every piece between ";" separators; the empty text is one empty piece.
std::vector<std::string> SplitSemicolons(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find(';', start)) != std::string::npos; start = at + 1)
    out.push_back(text.substr(start, at - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

Result<std::vector<GALObjectInfo>> ActiveConn::GALFind(const Context& c, GALKind kind,
                                                       const std::string& email) {
  // Users are the default. Groups and aliases swap in their own object class, address attribute
  // and GAL name and address attributes, and return an empty list when their feature is off or
  // their class is unset.
  const auto& p = Params;
  std::vector<GALObjectInfo> out;
  const std::string* cls = &p.UserObjectclass;
  const std::string* mail = &p.UserMailAttr;
  const std::string* name_attr = &p.GALUserNameAttr;
  const std::string* email_attr = &p.GALUserEmailAttr;
  if (kind == GALKind::kGroup) {
    if (!p.EmailGroups || p.GroupObjectclass.empty()) return out;
    cls = &p.GroupObjectclass, mail = &p.GroupMailAttr;
    name_attr = &p.GALGroupNameAttr, email_attr = &p.GALGroupEmailAttr;
  } else if (kind == GALKind::kAlias) {
    if (!p.EmailRedirect || p.AliasObjectclass.empty()) return out;
    cls = &p.AliasObjectclass, mail = &p.AliasMailAttr;
    name_attr = &p.GALAliasNameAttr, email_attr = &p.GALAliasEmailAttr;
  }
  // The GAL filter is written without its outer parentheses.
  std::string body = fmt::format("&(objectClass={})", *cls);
  // Example: class inetOrgPerson with GALObjectsFilter |(cn=gu1)(cn=gg1) becomes
  // (&(objectClass=inetOrgPerson)(|(cn=gu1)(cn=gg1))).
  if (!p.GALObjectsFilter.empty()) body += fmt::format("({})", p.GALObjectsFilter);
  // An empty email lists every object of the kind. A given one is trimmed, must be an address or
  // ErrInvalidEmail is returned, and is matched against the kind's mail attribute rather than its
  // GAL address attribute.
  if (!email.empty()) {
    const std::string addr(helpers::TrimSpace(email));
    if (!IsEmail(addr)) return commerr::Err(plugin_errors::ErrInvalidEmail);
    body += fmt::format("({}={})", *mail, EscapeFilter(addr));
  }
  auto found = Search(c, "", fmt::format("({})", body), Scope::kSubtree, {});
  if (!found) return commerr::Err(found.error());
  for (const Entry& e : *found) {
    GALObjectInfo info;
    info.DisplayName = Field(e, *name_attr);
    info.Email = Field(e, *email_attr);
    // Records without a display name or an address are dropped, such as a user with no mail.
    if (info.DisplayName.empty() || info.Email.empty()) continue;
    // Only user records carry the extra fields; groups and aliases leave them empty.
    if (kind == GALKind::kUser) {
      if (!p.GALUserAltEmailAttr.empty()) info.AltEmails = SplitSemicolons(e.First(p.GALUserAltEmailAttr));
      info.Phone = Field(e, p.GALUserPhoneAttr);
      info.Photo = Field(e, p.GALUserPhotoAttr);
      info.Birthday = Field(e, p.GALUserBirthdayAttr);
      info.Address = Field(e, p.GALUserAddressAttr);
      info.Organization = Field(e, p.GALUserOrganizationAttr);
      info.Role = Field(e, p.GALUserRoleAttr);
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<GALObjectInfo>> ActiveConn::GALFindUser(const Context& c,
                                                           const std::string& email) {
  return GALFind(c, GALKind::kUser, email);
}
Result<std::vector<GALObjectInfo>> ActiveConn::GALFindGroup(const Context& c,
                                                            const std::string& email) {
  return GALFind(c, GALKind::kGroup, email);
}
Result<std::vector<GALObjectInfo>> ActiveConn::GALFindAlias(const Context& c,
                                                            const std::string& email) {
  return GALFind(c, GALKind::kAlias, email);
}

// Users, then groups, then aliases are appended in that order; one failing search fails the whole
// list.
Result<std::vector<GALObjectInfo>> ActiveConn::GetGALAllUsersInfos(const Context& c) {
  std::vector<GALObjectInfo> all;
  for (GALKind kind : {GALKind::kUser, GALKind::kGroup, GALKind::kAlias}) {
    auto part = GALFind(c, kind, "");
    if (!part) return commerr::Err(part.error());
    std::move(part->begin(), part->end(), std::back_inserter(all));
  }
  return all;
}

Result<std::optional<GALObjectInfo>> ActiveConn::GetGALObjectInfo(const Context& c,
                                                                  const std::string& email) {
  // The first kind with a match wins, so an address held by both a user and a group gives the
  // user. No match in any kind is an empty optional, not an error.
  for (GALKind kind : {GALKind::kUser, GALKind::kGroup, GALKind::kAlias}) {
    auto found = GALFind(c, kind, email);
    if (!found) return commerr::Err(found.error());
    if (!found->empty()) return std::optional<GALObjectInfo>(std::move(found->front()));
  }
  return std::optional<GALObjectInfo>();
}

}  // namespace plugins::modules::userdb::ldap::udb
