// A CardDAV REPORT body (addressbook-query with its filter and limit, addressbook-multiget
// with its hrefs and address-data request) against a store that knows one contact. Any
// answer must be a whole one: a multistatus that reads back, or an error status.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/http/http.h"
#include "libs/webdav/carddav/carddav.h"
#include "libs/webdav/internal/handler.h"

namespace {

using namespace webdav::carddav;

// A stateless stub store: GetAddressObject finds a contact only at even-length paths, so a
// multiget with several hrefs mixes found entries with 404s, and every query answers with one
// contact.
class OneContact final : public Backend {
 public:
  // Builds a minimal vCard 4.0 holding only FN "A", with the fixed ETag "t", at the given path.
  static AddressObject Contact(const std::string& path) {
    AddressObject o;
    o.Path = path;
    o.ETag = "t";
    o.Card = {{"VERSION", {{"4.0"}}}, {"FN", {{"A"}}}};
    return o;
  }
  commerr::Result<std::vector<AddressBook>> AddressBooks(const ctx::Context&) const override {
    return std::vector<AddressBook>{};
  }
  commerr::Result<std::string> AddressbookHomeSetPath(const ctx::Context&) const override {
    return std::string("/carddav/u@x/contacts/");
  }
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context&) const override {
    return std::string("/carddav/u@x/");
  }
  commerr::Error DeleteAddressObject(const ctx::Context&, const std::string&) const override {
    return {};
  }
  commerr::Result<AddressObject> GetAddressObject(const ctx::Context&, const std::string& path,
                                                  const AddressDataRequest&) const override {
    // Odd-length paths answer a 404 HTTP error and even-length ones the contact; for example "/a/"
    // (3 bytes) is missing while "/ab/" (4 bytes) is found.
    if (path.size() % 2) return commerr::Unexpected(webdav::NewHTTPError(404, commerr::New("no")));
    return Contact(path);
  }
  commerr::Result<std::vector<AddressObject>> ListAddressObjects(
      const ctx::Context&, const AddressDataRequest&, const AddressBook&) const override {
    return std::vector<AddressObject>{};
  }
  commerr::Result<std::string> PutAddressObject(const ctx::Context&, const std::string& p,
                                                const Card&,
                                                const PutAddressObjectOptions&) const override {
    return p;
  }
  commerr::Result<std::vector<AddressObject>> QueryAddressObjects(
      const ctx::Context&, const std::string& path, const AddressBookQuery&) const override {
    // The one result sits under the queried path, so "/x/" gives "/x/c.vcf".
    return std::vector<AddressObject>{Contact(path + "c.vcf")};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once for all runs; the store keeps no state, so runs cannot affect one another.
  static const OneContact store;
  http::Request r;
  r.method = "REPORT";
  // The path is fixed under the home set path, so only the body varies between runs.
  r.path = r.raw_path = "/carddav/u@x/contacts/1/";
  r.headers.Set("Content-Type", "application/xml");
  r.body.assign(reinterpret_cast<const char*>(data), size);
  http::Response w;
  Handler{&store, "/carddav"}.ServeHTTP(ctx::Background(), r, w);
  // A 207 body must parse back as XML; any other status must be 400 or above, so a 1xx–3xx answer
  // other than 207 traps.
  if (w.status == 207 && !webdav::internal::ReadXMLElement(w.body)) __builtin_trap();
  if (w.status != 207 && w.status < 400) __builtin_trap();
  return 0;
}
