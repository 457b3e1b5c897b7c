// RFC 2047 encoded words as they appear in the display names of addresses.
#pragma once

#include <string>
#include <string_view>

namespace ostelmail {

enum class EncodedWordKind {
  kNotEncoded,          // not exactly one well-formed encoded word, or damaged encoded text
  kDecoded,             // decoded into text
  kUnsupportedCharset,  // well-formed, but in a charset other than UTF-8, ISO-8859-1, US-ASCII
};

struct EncodedWord {
  EncodedWordKind kind = EncodedWordKind::kNotEncoded;
  std::string text;     // the decoded text (kDecoded)
  std::string charset;  // lower-cased charset name (kUnsupportedCharset)
};

// Decodes word when it is exactly one encoded word "=?charset?B|Q?text?=". The encoded
// text is decoded before the charset is looked at, so damaged text in an unknown charset
// is simply not an encoded word.
EncodedWord DecodeEncodedWord(std::string_view word);

}  // namespace ostelmail
