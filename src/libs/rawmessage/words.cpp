#include "libs/rawmessage/words.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "libs/helpers/rfc2047/rfc2047.h"
#include "libs/helpers/utf8/quote.h"

namespace rawmessage {
namespace {

bool HasNonWhitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

}  // namespace

commerr::Result<std::string> DecodeWords(std::string_view header) {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header.remove_prefix(first);
  bool between_words = false;
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur];
    ++cur;
    if (header[cur] != '?') break;
    ++cur;
    size_t end_mark = header.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    std::optional<std::string> content = helpers::rfc2047::DecodeText(encoding, text);
    if (!content) {
      // Not a word after all: keep "=?" and look further on.
      between_words = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is dropped (RFC 2047, section 6.2).
    if (start > 0 && (!between_words || HasNonWhitespace(header.substr(0, start))))
      out.append(header.substr(0, start));
    std::optional<std::string> decoded = helpers::rfc2047::ToUtf8(charset, std::move(*content));
    if (!decoded)
      return commerr::Unexpected(
          commerr::New(fmt::format("mime: unhandled charset {}", helpers::utf8::Quote(charset))));
    out.append(*decoded);
    header.remove_prefix(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

}  // namespace rawmessage
