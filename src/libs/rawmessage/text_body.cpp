/*
 * TextBodyReader builds a streaming decode chain over a body reader. The first layer undoes the
 * transfer encoding: it is either the body itself or a FilterReader around a GMime basic filter. A
 * charset reader from NewCharsetReader then sits on top of that layer. FilterReader plugs into
 * ConvertingReader through Convert, which gets the bytes read from the source and, on its final
 * call, an at_end flag. Every failure hands back the untouched body next to the error.
 */
#include "libs/rawmessage/text_body.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <vector>

#include "libs/helpers/utf8/quote.h"
#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/gmime_init.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_util.h"

namespace rawmessage {
namespace {

// Runs a source through a GMime decoding filter (base64 or quoted-printable). GMime's
// decoders skip bytes that do not belong to the encoding, as mail readers do.
class FilterReader final : public ConvertingReader {
 public:
  FilterReader(GMimeContentEncoding enc, std::shared_ptr<osteltypes::Reader> src)
      : ConvertingReader(std::move(src)) {
    // GMime has to be set up before any of its filters is created, so this runs before the filter
    // is made.
    EnsureGMime();
    // The FALSE selects the decoding direction of the basic filter for the given encoding.
    filter_ = g_mime_filter_basic_new(enc, FALSE);
  }
  // The filter is owned by this reader alone, and copying is deleted so no two readers ever
  // release the same filter.
  ~FilterReader() override { g_object_unref(filter_); }
  FilterReader(const FilterReader&) = delete;
  FilterReader& operator=(const FilterReader&) = delete;

 private:
  // The output buffer belongs to the filter and may be reused on its next call, so it is appended
  // to out at once. At the end, g_mime_filter_complete flushes whatever the filter still holds
  // back, such as an incomplete base64 group, and is passed no input bytes.
  void Convert(char* in, size_t n, bool at_end, std::string& out) override {
    char* outbuf = nullptr;
    size_t outlen = 0, outprespace = 0;
    if (at_end)
      g_mime_filter_complete(filter_, in, 0, 0, &outbuf, &outlen, &outprespace);
    else
      g_mime_filter_filter(filter_, in, n, 0, &outbuf, &outlen, &outprespace);
    if (outlen > 0) out.append(outbuf, outlen);
  }

  GMimeFilter* filter_;
};

}  // namespace

osteltypes::ValueAndError<std::shared_ptr<osteltypes::Reader>> TextBodyReader(
    std::string_view transfer_encoding, std::string_view charset,
    std::shared_ptr<osteltypes::Reader> body) {
  // Names are compared lowercased, so "BASE64" and "Quoted-Printable" take the same branches as
  // their lowercase forms.
  std::string enc = AsciiLower(transfer_encoding);
  std::shared_ptr<osteltypes::Reader> decoded;
  if (enc == "7bit" || enc == "8bit" || enc == "binary" || enc.empty()) {
    decoded = body;
  } else if (enc == "base64") {
    decoded = std::make_shared<FilterReader>(GMIME_CONTENT_ENCODING_BASE64, body);
  } else if (enc == "quoted-printable") {
    decoded = std::make_shared<FilterReader>(GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, body);
  } else {
    // The raw body, not a partly built chain, goes back with the error so the caller can still
    // read the bytes as they are.
    return {body, commerr::New(fmt::format("unhandled encoding {}",
                                           helpers::utf8::Quote(transfer_encoding)))};
  }
  // The charset is checked only after the decoding layer exists; on failure that layer is dropped
  // and body is returned instead.
  auto cs = FindCharset(charset);
  if (!cs)
    return {body, commerr::New(fmt::format("charset {}: unsupported charset",
                                           helpers::utf8::Quote(charset)))};
  auto r = NewCharsetReader(*cs, decoded);
  if (!r)
    return {body, commerr::New(fmt::format("charset {}: {}", helpers::utf8::Quote(charset),
                                           r.error().Text()))};
  return {*r, {}};
}

}  // namespace rawmessage
