// RFC 2045 media types with RFC 2231 parameters: parsing a Content-Type or
// Content-Disposition value and formatting one.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/osteltypes/imap.h"

namespace rawmessage {

using Params = std::map<std::string, std::string>;

// The media type and parameter names in lower case; values as written (RFC 2047 words in
// them are not decoded), RFC 2231 continuations joined and charset-tagged values converted.
// Failures: "mime: no media type", "mime: expected slash after first token", "mime:
// expected token after slash", "mime: unexpected content after media subtype", "mime:
// invalid media parameter", "mime: duplicate parameter name".
commerr::Result<osteltypes::MediaType> ParseMediaType(std::string_view v);

// "type/subtype; a=b; c=\"d e\"" with parameters sorted by name, values quoted where RFC 2045
// requires it and non-ASCII values in RFC 2231 form; empty when the type or a parameter
// name is not a token.
std::string FormatMediaType(std::string_view type, const Params& params);

bool IsTokenChar(unsigned char c);

}  // namespace rawmessage
