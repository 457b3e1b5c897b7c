// What the CalDAV and CardDAV adapters share when they answer PROPFIND: the level of a path
// in their trees, property functions of values fixed when a table is built, the privileges
// of a collection, the properties every stored object has, and the gathering of the answers
// of a tree.
#pragma once

#include <chrono>
#include <functional>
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

// One protocol's tree as a PROPFIND walks it: the paths it compares the request path with,
// and the answers of each level.
template <class Collection>
struct PropFindTree {
  std::function<commerr::Result<std::string>()> principalPath;
  std::function<commerr::Result<std::string>()> homeSetPath;
  std::function<commerr::Result<Response>()> root, principal, homeSet;
  // Every collection, each followed, when recurse, by its objects.
  std::function<Responses(bool recurse)> allCollections;
  std::function<commerr::Result<std::vector<Collection>>()> collections;
  std::function<commerr::Result<Response>(const Collection&)> collection;
  std::function<Responses(const Collection&)> objects;
  // The object at the request path.
  std::function<commerr::Result<Response>()> object;
  // A collection path is answered for the first listed collection that has it alone, rather
  // than for every one (address books are unique by path; calendars are not assumed to be).
  bool firstCollectionOnly = false;
};

// The answers of a PROPFIND at a path of that level; a failure of any step is the answer.
template <class Collection>
commerr::Result<MultiStatus> WalkPropFind(const PropFindTree<Collection>& t, int level,
                                          const std::string& path, Depth depth) {
  ResponseList list;
  commerr::Error err;
  switch (level) {
    case 0:
      err = list.Add(t.root());
      break;
    case 1: {
      auto principal = t.principalPath();
      if (!principal) return commerr::Unexpected(principal.error());
      if (path != *principal) break;
      if ((err = list.Add(t.principal()))) break;
      if (depth == Depth::kZero) break;
      if ((err = list.Add(t.homeSet()))) break;
      if (depth == Depth::kInfinity) err = list.AddAll(t.allCollections(true));
      break;
    }
    case 2: {
      auto home = t.homeSetPath();
      if (!home) return commerr::Unexpected(home.error());
      if (path != *home) break;
      if ((err = list.Add(t.homeSet()))) break;
      if (depth != Depth::kZero) err = list.AddAll(t.allCollections(depth == Depth::kInfinity));
      break;
    }
    case 3: {
      auto colls = t.collections();
      if (!colls) return commerr::Unexpected(colls.error());
      for (const Collection& coll : *colls) {
        if (path != coll.Path) continue;
        if ((err = list.Add(t.collection(coll)))) break;
        if (depth != Depth::kZero && (err = list.AddAll(t.objects(coll)))) break;
        if (t.firstCollectionOnly) break;
      }
      break;
    }
    case 4:
      err = list.Add(t.object());
      break;
    default:
      break;
  }
  if (err) return commerr::Unexpected(err);
  return NewMultiStatus(std::move(list.out));
}

}  // namespace webdav::internal
