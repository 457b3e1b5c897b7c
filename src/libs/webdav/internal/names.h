// Qualified XML names and the WebDAV ones this layer and the CalDAV and CardDAV layers share.
#pragma once

#include <compare>
#include <string>

namespace webdav::internal {

// A name is a namespace and a local name; an empty namespace means none.
struct Name {
  std::string Space;
  std::string Local;

  auto operator<=>(const Name&) const = default;
  // "{" namespace " " local "}", the form in which error texts show a name.
  std::string String() const { return "{" + Space + " " + Local + "}"; }
};

inline const std::string kNamespace = "DAV:";

inline const Name ResourceTypeName{kNamespace, "resourcetype"};
inline const Name DisplayNameName{kNamespace, "displayname"};
inline const Name GetContentLengthName{kNamespace, "getcontentlength"};
inline const Name GetContentTypeName{kNamespace, "getcontenttype"};
inline const Name GetLastModifiedName{kNamespace, "getlastmodified"};
inline const Name GetETagName{kNamespace, "getetag"};
inline const Name CurrentUserPrincipalName{kNamespace, "current-user-principal"};
inline const Name CurrentUserPrivilegeSetName{kNamespace, "current-user-privilege-set"};
inline const Name OwnerName{kNamespace, "owner"};

inline const Name CollectionName{kNamespace, "collection"};
inline const Name PrincipalName{kNamespace, "principal"};

inline const Name PrivilegeRead{kNamespace, "read"};
inline const Name PrivilegeReadAcl{kNamespace, "read-acl"};
inline const Name PrivilegeReadCurrentUserPrivilegeSet{kNamespace,
                                                       "read-current-user-privilege-set"};
inline const Name PrivilegeWrite{kNamespace, "write"};
inline const Name PrivilegeWriteContent{kNamespace, "write-content"};
inline const Name PrivilegeWriteProperties{kNamespace, "write-properties"};
inline const Name PrivilegeBind{kNamespace, "bind"};
inline const Name PrivilegeUnbind{kNamespace, "unbind"};

}  // namespace webdav::internal
