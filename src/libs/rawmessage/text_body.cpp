#include "libs/rawmessage/text_body.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <cstring>
#include <vector>

#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/gmime_init.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_util.h"

namespace rawmessage {
namespace {

// Runs a source through a GMime decoding filter (base64 or quoted-printable). GMime's
// decoders skip bytes that do not belong to the encoding, as mail readers do.
class FilterReader final : public osteltypes::Reader {
 public:
  FilterReader(GMimeContentEncoding enc, std::shared_ptr<osteltypes::Reader> src)
      : src_(std::move(src)) {
    EnsureGMime();
    filter_ = g_mime_filter_basic_new(enc, FALSE);
  }
  ~FilterReader() override { g_object_unref(filter_); }
  FilterReader(const FilterReader&) = delete;
  FilterReader& operator=(const FilterReader&) = delete;

  commerr::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (pos_ == out_.size()) {
      if (done_) return commerr::Unexpected(err_ ? err_ : ErrEOF);
      out_.clear();
      pos_ = 0;
      auto got = src_->Read(in_, sizeof in_);
      char* outbuf = nullptr;
      size_t outlen = 0, outprespace = 0;
      if (got && *got > 0) {
        g_mime_filter_filter(filter_, in_, *got, 0, &outbuf, &outlen, &outprespace);
      } else {
        if (!got && got.error() != ErrEOF) err_ = got.error();
        g_mime_filter_complete(filter_, in_, 0, 0, &outbuf, &outlen, &outprespace);
        done_ = true;
      }
      if (outlen > 0) out_.assign(outbuf, outlen);
    }
    size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<osteltypes::Reader> src_;
  GMimeFilter* filter_;
  char in_[kBufferSize];
  std::string out_;
  size_t pos_ = 0;
  bool done_ = false;
  commerr::Error err_;
};

}  // namespace

osteltypes::ValueAndError<std::shared_ptr<osteltypes::Reader>> TextBodyReader(
    std::string_view transfer_encoding, std::string_view charset,
    std::shared_ptr<osteltypes::Reader> body) {
  std::string enc = AsciiLower(transfer_encoding);
  std::shared_ptr<osteltypes::Reader> decoded;
  if (enc == "7bit" || enc == "8bit" || enc == "binary" || enc.empty()) {
    decoded = body;
  } else if (enc == "base64") {
    decoded = std::make_shared<FilterReader>(GMIME_CONTENT_ENCODING_BASE64, body);
  } else if (enc == "quoted-printable") {
    decoded = std::make_shared<FilterReader>(GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, body);
  } else {
    return {body, commerr::New(fmt::format("unhandled encoding {}", QuoteText(transfer_encoding)))};
  }
  auto cs = FindCharset(charset);
  if (!cs)
    return {body, commerr::New(fmt::format("charset {}: unsupported charset", QuoteText(charset)))};
  auto r = NewCharsetReader(*cs, decoded);
  if (!r)
    return {body,
            commerr::New(fmt::format("charset {}: {}", QuoteText(charset), r.error().Text()))};
  return {*r, {}};
}

}  // namespace rawmessage
