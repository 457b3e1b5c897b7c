// What the CalDAV and CardDAV adapters share when they answer PROPFIND: the level of a path
// in their trees, property functions of values fixed when a table is built, the privileges
// of a collection, the properties every stored object has, and the gathering of the answers
// of a tree.
#pragma once

#include <chrono>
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

// The principal asked of the store only when the property is wanted; a failure there marks
// this property alone.
template <class Store>
PropFindFunc LazyPrincipal(const Store* store, const ctx::Context& c) {
  return [store, &c](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
    auto principal = store->CurrentUserPrincipal(c);
    if (!principal) return commerr::Unexpected(principal.error());
    CurrentUserPrincipal p;
    p.Href = Href::OfPath(*principal);
    return EncodeRawXMLElement(std::move(p));
  };
}

// The length, modification time and entity tag of a stored object, each only when known.
void AddObjectProps(PropFindFuncs& props, int64_t contentLength,
                    std::chrono::system_clock::time_point modTime, const std::string& etag);
template <class Object>
void AddObjectProps(PropFindFuncs& props, const Object& obj) {
  AddObjectProps(props, obj.ContentLength, obj.ModTime, obj.ETag);
}

using Responses = commerr::Result<std::vector<internal::Response>>;

// The answers of a PROPFIND or REPORT in order; the first failure added stops the caller.
struct ResponseList {
  std::vector<internal::Response> out;

  commerr::Error Add(commerr::Result<internal::Response> resp) {
    if (!resp) return resp.error();
    out.push_back(std::move(*resp));
    return {};
  }
  commerr::Error AddAll(Responses resps) {
    if (!resps) return resps.error();
    for (auto& resp : *resps) out.push_back(std::move(resp));
    return {};
  }
};

// The answer of one(item) for each item, stopping at the first failure.
template <class Items, class One>
Responses EachResponse(const Items& items, One one) {
  ResponseList list;
  for (const auto& item : items)
    if (commerr::Error err = list.Add(one(item))) return commerr::Unexpected(err);
  return std::move(list.out);
}

// The answers for each collection, each followed, when recurse, by those of its objects.
template <class Collections, class One, class Objects>
Responses CollectionResponses(const Collections& collections, bool recurse, One one,
                              Objects objects) {
  ResponseList list;
  for (const auto& coll : collections) {
    if (commerr::Error err = list.Add(one(coll))) return commerr::Unexpected(err);
    if (!recurse) continue;
    if (commerr::Error err = list.AddAll(objects(coll))) return commerr::Unexpected(err);
  }
  return std::move(list.out);
}

}  // namespace webdav::internal
