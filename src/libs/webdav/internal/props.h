// What the CalDAV and CardDAV adapters share when they answer PROPFIND: the level of a path
// in their trees, property functions of values fixed when a table is built, and the
// privileges of a collection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/webdav/internal/handler.h"

namespace webdav::internal {

// The number of segments of the path below prefix, once the path is cleaned lexically and
// the prefix taken off its front (bytes, not segments): 0 for the root ("/carddav" and
// "/carddav/"), 1 for a principal, 2 for a home set, 3 for a collection, 4 for an object.
int ResourceLevel(std::string_view prefix, std::string_view path);

// A property function returning a value fixed when the table is built.
template <class T>
PropFindFunc Fixed(T record) {
  return [v = EncodeRawXMLElement(std::move(record))](
             const RawXMLValue&) -> commerr::Result<RawXMLValue> { return v; };
}

// An element holding text alone.
struct TextProp {
  Name name;
  std::string text;
  void MarshalXML(XmlWriter& w) const { w.TextElement(name, text); }
};

// An element holding DAV hrefs, each written as the text given (an escaped path, or a raw
// href as it stands).
struct HrefsProp {
  Name name;
  std::vector<std::string> hrefs;
  void MarshalXML(XmlWriter& w) const;
};

// The href text of a path.
std::string PathHref(const std::string& path);
PropFindFunc HrefsOf(Name name, std::vector<std::string> hrefs);
PropFindFunc PrincipalProp(const std::string& principal);
PropFindFunc ResourceTypes(std::vector<Name> names);

// The privileges of a collection: read, the protocol's second read privilege and
// read-current-user-privilege-set, then the five write privileges only for exactly "all".
std::vector<Name> CollectionPrivileges(const Name& second, const std::string& permission);

}  // namespace webdav::internal
