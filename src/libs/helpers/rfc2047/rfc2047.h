// The two halves of decoding one RFC 2047 encoded word "=?charset?encoding?text?=": the
// encoded text to bytes, and those bytes in the word's charset to UTF-8. The header
// decoder of the message layer and the display names of the address parser both use
// them; each finds the words and reports failures in its own way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helpers::rfc2047 {

// The bytes text stands for in encoding 'B' or 'b' (standard base64, padding required,
// nothing else allowed between the characters) or 'Q' or 'q' (section 4.2); nullopt when
// text is damaged or the encoding is another.
std::optional<std::string> DecodeText(char encoding, std::string_view text);

// content, in charset, as UTF-8. Only "utf-8" (taken as it is), "iso-8859-1" and
// "us-ascii" (bytes above 0x7F become U+FFFD) are known, in any letter case; nullopt for
// every other charset.
std::optional<std::string> ToUtf8(std::string_view charset, std::string content);

}  // namespace helpers::rfc2047
