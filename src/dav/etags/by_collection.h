// The objects a multiget names, read collection by collection with one storage statement
// each: the calendar and the address-book stores share the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/webdav/webdav.h"

namespace dav::etags {

// By collection id, each UID asked for with the path it was asked under (two spellings of
// one object count once).
using PathsByCollection = std::map<int64_t, std::map<std::string, std::string>>;

// Hands each path of byCollection to each with its object or error: 403 for every path of a
// collection that readable(id) refuses, the object made by make(stored) for every stored one
// that read(id, uids, visit) hands to visit as it reads them, 404 for the rest. The first
// error of any of them stops the walk and is the answer. They come collection by
// collection, found before missing: the answer puts them back in the order asked.
template <class Object, class Stored, class Readable, class Read, class Make>
commerr::Error EachByCollection(
    PathsByCollection byCollection, Readable readable, Read read, Make make,
    const std::function<commerr::Error(const std::string&, commerr::Result<Object>)>& each) {
  auto refuse = [&](const std::map<std::string, std::string>& uids, int code,
                    const char* text) -> commerr::Error {
    for (const auto& [uid, path] : uids)
      if (commerr::Error err =
              each(path, commerr::Unexpected(webdav::NewHTTPError(code, commerr::New(text)))))
        return err;
    return {};
  };
  for (auto& [id, uids] : byCollection) {
    auto ok = readable(id);
    if (!ok) return ok.error();
    if (!*ok) {
      if (commerr::Error err = refuse(uids, 403, "Forbidden")) return err;
      continue;
    }
    std::vector<std::string> wanted;
    wanted.reserve(uids.size());
    for (const auto& [uid, path] : uids) wanted.push_back(uid);
    commerr::Error err =
        read(id, wanted, [&, &uids = uids](std::shared_ptr<Stored> stored) -> commerr::Error {
          if (!stored) return {};
          auto at = uids.find(stored->Uid);
          if (at == uids.end()) return {};
          const std::string path = at->second;
          uids.erase(at);
          auto obj = make(*stored);
          if (!obj) return commerr::Trace(obj.error());
          return each(path, std::move(*obj));
        });
    if (err) return err;
    if (commerr::Error err = refuse(uids, 404, "Not found")) return err;
  }
  return {};
}

}  // namespace dav::etags
