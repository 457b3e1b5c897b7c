/*
 * Handles the write methods for address objects. Copy and Move are refused outright with
 * Unsupported. Put checks the Content-Type, parses the body as a vCard, and hands the card and the
 * raw conditional headers to the store's PutAddressObject. It then returns an href built from the
 * path the store reports.
 */
#include "libs/helpers/utf8/quote.h"
#include "libs/vcard/vcard.h"
#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::carddav {

commerr::Result<bool> backend::Copy(const ctx::Context&, const http::Request&,
                                    const internal::Href&, bool, bool) {
  return commerr::Unexpected(internal::Unsupported());
}

commerr::Result<bool> backend::Move(const ctx::Context&, const http::Request&,
                                    const internal::Href&, bool) {
  return commerr::Unexpected(internal::Unsupported());
}

// The If-None-Match and If-Match texts are copied as received; evaluating them is left to the
// store.
commerr::Result<std::optional<internal::Href>> backend::Put(const ctx::Context& c,
                                                            const http::Request& r) {
  PutAddressObjectOptions opts;
  opts.IfNoneMatch.Text = r.headers.Get("If-None-Match");
  opts.IfMatch.Text = r.headers.Get("If-Match");
  auto type = internal::ParseMediaType(r.headers.Get("Content-Type"));
  if (!type)
    return commerr::Unexpected(
        internal::HTTPErrorf(400, "carddav: malformed Content-Type: {}", type.error().Text()));
  // The parsed media type must equal "text/vcard" exactly; any other type, like a malformed
  // header, gets status 400 before the body is read.
  if (*type != "text/vcard")
    return commerr::Unexpected(internal::HTTPErrorf(400, "carddav: unsupporetd Content-Type {}",
                                                    helpers::utf8::Quote(*type)));
  // A body that is no card is refused: nothing would be stored.
  auto card = vcard::Read(r.body);
  if (!card)
    return commerr::Unexpected(
        internal::HTTPErrorf(400, "carddav: failed to parse vCard: {}", card.error().Text()));
  auto path = store->PutAddressObject(c, r.path, *card, opts);
  if (!path) return commerr::Unexpected(path.error());
  // The href comes from the path the store returns, which can differ from r.path.
  return std::optional<internal::Href>(internal::Href::OfPath(*path));
}

}  // namespace webdav::carddav
