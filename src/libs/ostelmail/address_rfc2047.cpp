/*
 * Recognises a word that is exactly one RFC 2047 encoded word, decodes its B or Q text with the
 * rfc2047 helpers, and converts it from its charset to UTF-8. A charset the helper cannot convert
 * is reported apart from a word that is not encoded at all.
 */
#include "libs/ostelmail/address_rfc2047.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "libs/helpers/rfc2047/rfc2047.h"

namespace ostelmail {

EncodedWord DecodeEncodedWord(std::string_view word) {
  EncodedWord res;
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=") ||
      std::count(word.begin(), word.end(), '?') != 4)
    return res;
  std::string_view body = word.substr(2, word.size() - 4);
  size_t q1 = body.find('?');
  std::string_view charset = body.substr(0, q1);
  if (charset.empty()) return res;
  std::string_view rest = body.substr(q1 + 1);
  size_t q2 = rest.find('?');
  std::string_view encoding = rest.substr(0, q2);
  std::string_view text = rest.substr(q2 + 1);
  if (encoding.size() != 1) return res;
  // Base64 text may be folded over lines: the breaks carry nothing.
  std::string unfolded;
  if (encoding[0] == 'B' || encoding[0] == 'b') {
    unfolded.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') unfolded += c;
    text = unfolded;
  }
  std::optional<std::string> content = helpers::rfc2047::DecodeText(encoding[0], text);
  if (!content) return res;
  std::optional<std::string> decoded = helpers::rfc2047::ToUtf8(charset, std::move(*content));
  if (!decoded) {
    res.kind = EncodedWordKind::kUnsupportedCharset;
    res.charset.reserve(charset.size());
    // ASCII capitals are lower-cased by adding 32; every other byte is kept as it is.
    for (char c : charset) res.charset += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return res;
  }
  res.text = std::move(*decoded);
  res.kind = EncodedWordKind::kDecoded;
  return res;
}

}  // namespace ostelmail
