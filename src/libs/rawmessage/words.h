// RFC 2047 encoded words in header values, decoded the way a header decoder does it:
// white space between two adjacent encoded words is dropped and malformed words stay as
// they are. Only UTF-8, ISO-8859-1 and US-ASCII words are decoded.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace rawmessage {

// The decoded text; a word in any other charset fails with "mime: unhandled charset %q".
commerr::Result<std::string> DecodeWords(std::string_view header);

}  // namespace rawmessage
