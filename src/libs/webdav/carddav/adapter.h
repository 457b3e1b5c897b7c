// The per-request adapter that serves the generic WebDAV methods on a CardDAV Backend, the
// levels of the CardDAV tree and the properties of each level, and REPORT with its filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/webdav/carddav/carddav.h"
#include "libs/webdav/internal/handler.h"
#include "libs/webdav/internal/props.h"

namespace webdav::carddav {

inline const std::string kNamespace = "urn:ietf:params:xml:ns:carddav";

inline const internal::Name addressBookHomeSetName{kNamespace, "addressbook-home-set"};
inline const internal::Name addressBookName{kNamespace, "addressbook"};
inline const internal::Name addressBookDescriptionName{kNamespace, "addressbook-description"};
inline const internal::Name supportedAddressDataName{kNamespace, "supported-address-data"};
inline const internal::Name maxResourceSizeName{kNamespace, "max-resource-size"};
inline const internal::Name addressDataName{kNamespace, "address-data"};

enum resourceType : int {
  resourceTypeRoot = 0,
  resourceTypeUserPrincipal = 1,
  resourceTypeAddressBookHomeSet = 2,
  resourceTypeAddressBook = 3,
  resourceTypeAddressObject = 4,
};

// REPORT: an addressbook-query or addressbook-multiget body answered as a multistatus.
commerr::Error handleReport(const ctx::Context& c, const carddav::Backend* store,
                            const std::string& prefix, const http::Request& r, http::Response& w);

// The address-data request: the named properties, or all of them; both allprop and prop
// is an HTTPError 400. An absent element asks for nothing.
commerr::Result<AddressDataRequest> decodeAddressDataReq(const internal::RawXMLValue* addrData);

// The filter of an address-book query, read in two steps: the elements, their namespaces
// and attribute values (a fault is an HTTPError 400, as for any body that does not
// decode), then the combinations the standard forbids (also 400 for CardDAV).
struct xmlTextMatch {
  std::string Text;
  bool NegateCondition = false;
  carddav::MatchType MatchType;
};
struct xmlParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<xmlTextMatch> TextMatch;
};
struct xmlPropFilter {
  std::string Name;
  FilterTest Test;
  bool IsNotDefined = false;
  std::vector<xmlTextMatch> TextMatches;
  std::vector<xmlParamFilter> Params;
};
struct xmlFilter {
  FilterTest Test;
  std::vector<xmlPropFilter> Props;
};
// Reads one CardDAV filter element (HTTPError 400 on a fault).
commerr::Result<xmlFilter> readFilter(const internal::RawXMLValue& v);
commerr::Result<PropFilter> decodePropFilter(const xmlPropFilter& f);
commerr::Result<ParamFilter> decodeParamFilter(const xmlParamFilter& f);

class backend final : public internal::Backend {
 public:
  backend(const carddav::Backend* b, std::string prefix) : store(b), prefix(std::move(prefix)) {}

  commerr::Result<bool> Copy(const ctx::Context& c, const http::Request& r,
                             const internal::Href& dest, bool recursive, bool overwrite) override;
  commerr::Error Delete(const ctx::Context& c, const http::Request& r) override;
  commerr::Error HeadGet(const ctx::Context& c, http::Response& w, const http::Request& r) override;
  commerr::Error Mkcol(const ctx::Context& c, const http::Request& r) override;
  commerr::Result<bool> Move(const ctx::Context& c, const http::Request& r,
                             const internal::Href& dest, bool overwrite) override;
  commerr::Result<internal::OptionsResult> Options(const ctx::Context& c,
                                                   const http::Request& r) override;
  commerr::Result<internal::MultiStatus> PropFind(const ctx::Context& c, const http::Request& r,
                                                  const internal::PropFind& body,
                                                  internal::Depth depth) override;
  commerr::Result<internal::Response> PropPatch(const ctx::Context& c, const http::Request& r,
                                                const internal::PropertyUpdate& body) override;
  commerr::Result<std::optional<internal::Href>> Put(const ctx::Context& c,
                                                     const http::Request& r) override;

  using Responses = internal::Responses;
  commerr::Result<internal::Response> propFindRoot(const ctx::Context& c,
                                                   const internal::PropFind& body) const;
  commerr::Result<internal::Response> propFindUserPrincipal(const ctx::Context& c,
                                                            const internal::PropFind& body) const;
  commerr::Result<internal::Response> propFindHomeSet(const ctx::Context& c,
                                                      const internal::PropFind& body) const;
  Responses propFindAllAddressBooks(const ctx::Context& c, const internal::PropFind& body,
                                    bool recurse) const;
  commerr::Result<internal::Response> propFindAddressBook(const ctx::Context& c,
                                                          const internal::PropFind& body,
                                                          const AddressBook& book) const;
  Responses propFindAllAddressObjects(const ctx::Context& c, const internal::PropFind& body,
                                      const AddressBook& book) const;
  commerr::Result<internal::Response> propFindAddressObject(const ctx::Context& c,
                                                            const internal::PropFind& body,
                                                            const AddressObject& obj) const;

  const carddav::Backend* store;
  // Without a trailing "/".
  std::string prefix;
};

}  // namespace webdav::carddav
