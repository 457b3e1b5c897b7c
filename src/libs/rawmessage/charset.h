// Charset lookup and conversion to UTF-8 for decoded text: the names the message layer
// knows, and readers that convert through glibc iconv. Malformed input never fails a
// conversion: each byte that cannot be converted becomes U+FFFD.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/osteltypes/io.h"

namespace rawmessage {

struct CharsetInfo {
  enum Kind {
    kPassThrough,  // UTF-8 and US-ASCII: the bytes are taken as they are
    kIconv,        // converted by iconv from iconv_name
    kReplacement,  // WHATWG "replacement": any input is one U+FFFD
    kUserDefined,  // WHATWG "x-user-defined": high bytes to U+F780..U+F7FF
  };
  Kind kind = kPassThrough;
  std::string iconv_name;
};

// The lookup of a declared charset: the charset table, then the registered charset names
// and aliases, then those with "cs" in front, then the WHATWG labels. Case-insensitive;
// nullopt when the name is nowhere.
std::optional<CharsetInfo> FindCharset(std::string_view name);
// The WHATWG Encoding Standard labels alone (surrounding white space ignored).
std::optional<CharsetInfo> FindWhatwgEncoding(std::string_view label);

// A reader giving the UTF-8 form of src. Fails only when iconv cannot open the charset.
commerr::Result<std::shared_ptr<osteltypes::Reader>> NewCharsetReader(
    const CharsetInfo& cs, std::shared_ptr<osteltypes::Reader> src);
// The UTF-8 form of a whole text.
commerr::Result<std::string> ConvertToUtf8(const CharsetInfo& cs, std::string_view in);

}  // namespace rawmessage
