/*
 * Builds the fixed-value property functions that PROPFIND tables hold: href lists, the current
 * user principal and resource types, plus the privilege list of a collection and the properties of
 * a stored object. Each helper fills a record and passes it to Fixed, which encodes it once when
 * the table is built, so later lookups return that same encoded element.
 */
#include "libs/webdav/internal/props.h"

#include "libs/osteltypes/collection_records.h"

namespace webdav::internal {

namespace {

// The element name under which HrefsProp writes each of its entries.
const Name kDavHref{kNamespace, "href"};

}  // namespace

void HrefsProp::MarshalXML(XmlWriter& w) const {
  w.Start(name);
  // Each string is written as its own text, unchanged; an empty list still writes the start and
  // end of the element.
  for (const std::string& h : hrefs) w.TextElement(kDavHref, h);
  w.End();
}

std::string PathHref(const std::string& path) { return Href::OfPath(path).String(); }

PropFindFunc HrefsOf(Name name, std::vector<std::string> hrefs) {
  return Fixed(HrefsProp{std::move(name), std::move(hrefs)});
}

PropFindFunc PrincipalProp(const std::string& principal) {
  CurrentUserPrincipal p;
  p.Href = Href::OfPath(principal);
  return Fixed(std::move(p));
}

PropFindFunc ResourceTypes(std::vector<Name> names) { return Fixed(NewResourceType(names)); }

// For example, permission "all" yields eight names (read, second, read-current-user-privilege-set,
// then the five write ones), while any other text, "ALL" included, yields only the first three.
std::vector<Name> CollectionPrivileges(const Name& second, const std::string& permission) {
  std::vector<Name> out{PrivilegeRead, second, PrivilegeReadCurrentUserPrivilegeSet};
  if (permission == osteltypes::kPermissionAll) {
    out.insert(out.end(), {PrivilegeWrite, PrivilegeWriteContent, PrivilegeWriteProperties,
                           PrivilegeBind, PrivilegeUnbind});
  }
  return out;
}

void AddObjectProps(PropFindFuncs& props, int64_t contentLength,
                    std::chrono::system_clock::time_point modTime, const std::string& etag) {
  // A zero or negative length, a default time point and an empty tag each leave their property out
  // of the table rather than writing it.
  if (contentLength > 0) props[GetContentLengthName] = Fixed(GetContentLength{contentLength});
  if (modTime != std::chrono::system_clock::time_point{})
    props[GetLastModifiedName] = Fixed(GetLastModified{Time{modTime}});
  if (!etag.empty()) props[GetETagName] = Fixed(GetETag{{etag}});
}

}  // namespace webdav::internal
