/*
 * Answers PROPFIND on the CardDAV tree. backend::PropFind wires lazy callbacks into a
 * PropFindTree, and internal::WalkPropFind picks among them by the resource level of the request
 * path and the Depth. Each propFind* method maps property names to producers in a PropFindFuncs
 * and passes it to NewPropFindResponse with the href path for that response. Store calls follow
 * the level: principal, home set, address books, then address objects. supportedAddressData writes
 * the vCard versions offered for each book.
 */
#include "libs/vcard/vcard.h"
#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/props.h"

namespace webdav::carddav {

using internal::EncodeRawXMLElement;
using internal::Fixed;
using internal::Href;
using internal::Name;
using internal::PropFindFuncs;
using internal::RawXMLValue;
using internal::XmlWriter;

namespace {

// Writes supported-address-data with one address-data-type child per version, 3.0 then 4.0, each
// with content-type text/vcard; the attribute names are in the empty namespace.
struct supportedAddressData {
  void MarshalXML(XmlWriter& w) const {
    w.Start(supportedAddressDataName);
    for (const char* version : {"3.0", "4.0"}) {
      w.Start({kNamespace, "address-data-type"},
              {{{"", "content-type"}, "text/vcard"}, {{"", "version"}, version}});
      w.End();
    }
    w.End();
  }
};

}  // namespace

// Every lambda captures c, body and r by reference, so the tree is only usable while this call
// runs; WalkPropFind uses it before returning. The store is asked only for what the walk needs.
commerr::Result<internal::MultiStatus> backend::PropFind(const ctx::Context& c,
                                                         const http::Request& r,
                                                         const internal::PropFind& body,
                                                         internal::Depth depth) {
  internal::PropFindTree<AddressBook> tree{
      .principalPath = [&] { return store->CurrentUserPrincipal(c); },
      .homeSetPath = [&] { return store->AddressbookHomeSetPath(c); },
      .root = [&] { return propFindRoot(c, body); },
      .principal = [&] { return propFindUserPrincipal(c, body); },
      .homeSet = [&] { return propFindHomeSet(c, body); },
      .allCollections = [&](bool recurse) { return propFindAllAddressBooks(c, body, recurse); },
      .collections = [&] { return store->AddressBooks(c); },
      .collection = [&](const AddressBook& book) { return propFindAddressBook(c, body, book); },
      .objects = [&](const AddressBook& book) { return propFindAllAddressObjects(c, body, book); },
      .object = [&]() -> commerr::Result<internal::Response> {
        // The object is fetched at the request path itself with an empty AddressDataRequest; a
        // store error is passed up unchanged.
        auto obj = store->GetAddressObject(c, r.path, AddressDataRequest{});
        if (!obj) return commerr::Unexpected(obj.error());
        return propFindAddressObject(c, body, *obj);
      },
      .firstCollectionOnly = true,
  };
  // ResourceLevel compares the request path with this backend's prefix to decide which callbacks
  // of the tree answer.
  return internal::WalkPropFind(tree, internal::ResourceLevel(prefix, r.path), r.path, depth);
}

// The response is filed under the principal path the store returns, not under the requested root
// path.
commerr::Result<internal::Response> backend::propFindRoot(const ctx::Context& c,
                                                          const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::PrincipalProp(*principal)},
      {internal::ResourceTypeName, internal::ResourceTypes({internal::CollectionName})},
  };
  return internal::NewPropFindResponse(*principal, body, props);
}

// Both store lookups must succeed before any property is built; a failure of either ends the
// response. The home set is sent as a single href.
commerr::Result<internal::Response> backend::propFindUserPrincipal(
    const ctx::Context& c, const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  auto home = store->AddressbookHomeSetPath(c);
  if (!home) return commerr::Unexpected(home.error());
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::PrincipalProp(*principal)},
      {internal::ResourceTypeName, internal::ResourceTypes({internal::CollectionName})},
      {addressBookHomeSetName,
       internal::HrefsOf(addressBookHomeSetName, {internal::PathHref(*home)})},
  };
  return internal::NewPropFindResponse(*principal, body, props);
}

// Carries the same two properties as the root, but the response is filed under the home-set path,
// so that path is fetched as well as the principal.
commerr::Result<internal::Response> backend::propFindHomeSet(const ctx::Context& c,
                                                             const internal::PropFind& body) const {
  auto principal = store->CurrentUserPrincipal(c);
  if (!principal) return commerr::Unexpected(principal.error());
  auto home = store->AddressbookHomeSetPath(c);
  if (!home) return commerr::Unexpected(home.error());
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::PrincipalProp(*principal)},
      {internal::ResourceTypeName, internal::ResourceTypes({internal::CollectionName})},
  };
  return internal::NewPropFindResponse(*home, body, props);
}

// The books are listed once; CollectionResponses gets a producer for each book's own response and
// one for its objects, used when recurse is set.
backend::Responses backend::propFindAllAddressBooks(const ctx::Context& c,
                                                    const internal::PropFind& body,
                                                    bool recurse) const {
  auto books = store->AddressBooks(c);
  if (!books) return commerr::Unexpected(books.error());
  return internal::CollectionResponses(
      *books, recurse, [&](const AddressBook& book) { return propFindAddressBook(c, body, book); },
      [&](const AddressBook& book) { return propFindAllAddressObjects(c, body, book); });
}

commerr::Result<internal::Response> backend::propFindAddressBook(const ctx::Context& c,
                                                                 const internal::PropFind& body,
                                                                 const AddressBook& book) const {
  // A book without Internal data gets an empty permission string; CollectionPrivileges derives the
  // privilege set from it together with PrivilegeReadAcl.
  const std::string permission = book.Internal ? book.Internal->Permissions : std::string();
  internal::CurrentUserPrivilegeSet privileges{internal::NewPrivilegeType(
      internal::CollectionPrivileges(internal::PrivilegeReadAcl, permission))};
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::LazyPrincipal(store, c)},
      {internal::ResourceTypeName,
       internal::ResourceTypes({internal::CollectionName, addressBookName})},
      {internal::DisplayNameName, Fixed(internal::DisplayName{book.Name})},
      {addressBookDescriptionName,
       Fixed(internal::TextProp{addressBookDescriptionName, book.Description})},
      {supportedAddressDataName, Fixed(supportedAddressData{})},
      {internal::CurrentUserPrivilegeSetName, Fixed(std::move(privileges))},
  };
  // The property is added only for a positive size: a book with 102400 reports "102400", and one
  // with 0 has no entry in the map at all.
  if (book.MaxResourceSize > 0) {
    props[maxResourceSizeName] =
        Fixed(internal::TextProp{maxResourceSizeName, std::to_string(book.MaxResourceSize)});
  }
  return internal::NewPropFindResponse(book.Path, body, props);
}

backend::Responses backend::propFindAllAddressObjects(const ctx::Context& c,
                                                      const internal::PropFind& body,
                                                      const AddressBook& book) const {
  // Objects are listed with an empty AddressDataRequest, and each one becomes its own response
  // through propFindAddressObject.
  auto objects = store->ListAddressObjects(c, AddressDataRequest{}, book);
  if (!objects) return commerr::Unexpected(objects.error());
  return internal::EachResponse(
      *objects, [&](const AddressObject& obj) { return propFindAddressObject(c, body, obj); });
}

// The address-data producer captures obj by reference, so obj must stay alive until
// NewPropFindResponse has run, which happens before this method returns.
commerr::Result<internal::Response> backend::propFindAddressObject(const ctx::Context& c,
                                                                   const internal::PropFind& body,
                                                                   const AddressObject& obj) const {
  PropFindFuncs props{
      {internal::CurrentUserPrincipalName, internal::LazyPrincipal(store, c)},
      {internal::GetContentTypeName, Fixed(internal::GetContentType{"text/vcard"})},
      // The card is written only when asked for; one that cannot be written (no VERSION, or
      // a listing without cards) fails this property alone.
      {addressDataName,
       [&obj](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         // A card that vcard::Write refuses makes this one producer fail; the other properties are
         // built separately.
         auto text = vcard::Write(obj.Card);
         if (!text) return commerr::Unexpected(text.error());
         return EncodeRawXMLElement(internal::TextProp{addressDataName, *text});
       }},
  };
  // Added after the map is built, so AddObjectProps can add entries derived from obj to the same
  // map.
  internal::AddObjectProps(props, obj);
  return internal::NewPropFindResponse(obj.Path, body, props);
}

}  // namespace webdav::carddav
