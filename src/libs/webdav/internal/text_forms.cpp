// Status lines, entity tags, depths and reason phrases.
#include "libs/webdav/internal/text_forms.h"

#include <fmt/format.h>

#include <utility>

#include "libs/helpers/utf8/quote.h"
#include "libs/helpers/utf8/strconv.h"
#include "libs/webdav/internal/errors.h"

namespace webdav::internal {

std::string_view StatusText(int code) {
  // Looked up by a linear scan; a code missing from this table gives an empty view, so a Status
  // with such a code and no text marshals as "HTTP/1.1 <code> " with nothing after the space.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kPhrases)
    if (c == code) return text;
  return {};
}

std::string Status::MarshalText() const {
  // For example, Code 404 with an empty Text gives "HTTP/1.1 404 Not Found"; a non-empty Text is
  // written instead of the phrase.
  return fmt::format("HTTP/1.1 {} {}", Code, Text.empty() ? StatusText(Code) : Text);
}

commerr::Error Status::UnmarshalText(std::string_view text) {
  if (text.empty()) return {};
  std::string_view fields[3];
  size_t n = 0;
  // Splits on single spaces into at most three fields, the third keeping the rest: "HTTP/1.1 404
  // Not Found" gives "HTTP/1.1", "404" and "Not Found", while "HTTP/1.1 200" stops at two fields
  // and fails the count check. Two spaces in a row give an empty field.
  for (std::string_view rest = text;; ++n) {
    size_t blank = rest.find(' ');
    // Once two fields are taken, the remainder becomes the third whatever blanks it holds.
    if (n == 2 || blank == std::string_view::npos) {
      fields[n++] = rest;
      break;
    }
    fields[n] = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  if (n != 3)
    return commerr::New(fmt::format("webdav: invalid HTTP status {}: expected 3 fields",
                                    helpers::utf8::Quote(text)));
  // The first field, the protocol, is never checked; only the code field must parse as an integer.
  auto code = helpers::utf8::ParseInt(fields[1], "Atoi", 32);
  if (!code)
    return commerr::New(fmt::format("webdav: invalid HTTP status {}: failed to parse code: {}",
                                    helpers::utf8::Quote(text), code.error().Text()));
  Code = static_cast<int>(*code);
  // The reason is kept as received, so MarshalText writes it back instead of the standard phrase.
  Text = fields[2];
  return {};
}

commerr::Error Status::Err() const {
  // Only 200 counts as success here; 201 or 204, for example, still yield an HTTP error.
  if (Code == 200) return {};
  return MakeHTTPError(Code);
}

std::string ETag::MarshalText() const { return helpers::utf8::Quote(Text); }

commerr::Error ETag::UnmarshalText(std::string_view text) {
  // Quoting undone by the helper; any text it cannot unquote leaves Text unchanged.
  std::optional<std::string> s = helpers::utf8::Unquote(text);
  if (!s) return commerr::New("webdav: failed to unquote ETag: invalid syntax");
  Text = std::move(*s);
  return {};
}

std::string DepthText(Depth d) {
  switch (d) {
    case Depth::kZero:
      return "0";
    case Depth::kOne:
      return "1";
    case Depth::kInfinity:
      // kInfinity, and any other Depth value besides kZero and kOne, leaves the switch and gives
      // "infinity".
      break;
  }
  return "infinity";
}

}  // namespace webdav::internal
