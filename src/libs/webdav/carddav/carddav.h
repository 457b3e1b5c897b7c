// CardDAV (RFC 6352) over the generic WebDAV layer: the records that cross between the
// protocol and an address-book store, the store's interface, and the HTTP entry point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/http/http.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/vcard/vcard.h"
#include "libs/webdav/webdav.h"

namespace webdav::carddav {

struct AddressDataType {
  std::string ContentType;
  std::string Version;
};

struct AddressBook {
  // The collection's href; ends with "/".
  std::string Path;
  std::string Name;
  std::string Description;
  // Bytes; 0 or less announces no limit.
  int64_t MaxResourceSize = 0;
  // Empty means "text/vcard" 3.0 alone.
  std::vector<AddressDataType> SupportedAddressData;
  // The stored book as the user sees it (permission, owner, change time).
  std::shared_ptr<const osteltypes::SharedBook> Internal;

  // Whether the book takes cards of that media type and version (exact comparison).
  bool SupportsAddressData(const std::string& contentType, const std::string& version) const;
};

// A vCard card: property name to its values.
using Field = vcard::Field;
using Card = vcard::Card;

struct AddressObject {
  std::string Path;
  // The zero time gives none.
  std::chrono::system_clock::time_point ModTime{};
  // 0 or less gives none.
  int64_t ContentLength = 0;
  // Without quotes; empty gives none.
  std::string ETag;
  carddav::Card Card;
};

struct AddressDataRequest {
  std::vector<std::string> Props;
  bool AllProp = false;
};

// "anyof", "allof" or empty.
using FilterTest = std::string;
// "equals", "contains", "starts-with", "ends-with" or empty.
using MatchType = std::string;

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
  carddav::MatchType MatchType;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<carddav::TextMatch> TextMatch;
};

struct PropFilter {
  std::string Name;
  FilterTest Test;
  bool IsNotDefined = false;
  std::vector<TextMatch> TextMatches;
  std::vector<ParamFilter> Params;
};

struct AddressBookQuery {
  AddressDataRequest DataRequest;
  std::vector<PropFilter> PropFilters;
  carddav::FilterTest FilterTest;
  // 0 when the client gave none.
  int64_t Limit = 0;
};

struct PutAddressObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

// The address-book store behind the protocol, with the error conventions of the CalDAV
// one. Called concurrently.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual commerr::Result<std::vector<AddressBook>> AddressBooks(const ctx::Context& c) const = 0;
  virtual commerr::Result<std::string> AddressbookHomeSetPath(const ctx::Context& c) const = 0;
  virtual commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context& c) const = 0;
  virtual commerr::Error DeleteAddressObject(const ctx::Context& c,
                                             const std::string& path) const = 0;
  virtual commerr::Result<AddressObject> GetAddressObject(const ctx::Context& c,
                                                          const std::string& path,
                                                          const AddressDataRequest& req) const = 0;
  // The objects at paths (each once) for a multiget, or for a query that wants the cards:
  // each(path, object or its error, as GetAddressObject would answer) once per path, in any
  // order (the answer puts them in the order of paths), as each is read; the first error
  // each returns stops the reading and is the answer. This form asks GetAddressObject for
  // one path after the other.
  using EachAddressObject =
      std::function<commerr::Error(const std::string& path, commerr::Result<AddressObject> obj)>;
  virtual commerr::Error GetAddressObjects(const ctx::Context& c,
                                           const std::vector<std::string>& paths,
                                           const AddressDataRequest& req,
                                           const EachAddressObject& each) const {
    for (const std::string& path : paths)
      if (commerr::Error err = each(path, GetAddressObject(c, path, req))) return err;
    return {};
  }
  // In answer order, without cards.
  virtual commerr::Result<std::vector<AddressObject>> ListAddressObjects(
      const ctx::Context& c, const AddressDataRequest& req, const AddressBook& book) const = 0;
  // The path under which the object now lives.
  virtual commerr::Result<std::string> PutAddressObject(
      const ctx::Context& c, const std::string& path, const Card& card,
      const PutAddressObjectOptions& opts) const = 0;
  virtual commerr::Result<std::vector<AddressObject>> QueryAddressObjects(
      const ctx::Context& c, const std::string& path, const AddressBookQuery& query) const = 0;
};

// The CardDAV entry point: the well-known redirect and REPORT itself, every other method
// through the generic dispatcher on a per-request adapter.
struct Handler {
  const Backend* Store = nullptr;
  // "/carddav".
  std::string Prefix;
  void ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const;
};

}  // namespace webdav::carddav
