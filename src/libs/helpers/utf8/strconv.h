// Decimal integers read the way Go's strconv functions read them, with their error texts,
// for values whose errors reach users in Go's words.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/commerr/error.h"

namespace helpers::utf8 {

// A signed decimal integer of bits bits (an optional sign, then digits only, nothing
// around them). Failures read "strconv.<func>: parsing <quoted text>: invalid syntax" or
// "...: value out of range", as Go's strconv.<func> ("ParseInt", "Atoi") writes them.
commerr::Result<int64_t> ParseInt(std::string_view text, std::string_view func = "ParseInt",
                                  int bits = 64);

}  // namespace helpers::utf8
