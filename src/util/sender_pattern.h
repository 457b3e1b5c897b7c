// Matching of a sender address against a list setting of simple patterns.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace util {

// Whether the sender matches one of the patterns of the list setting under key, both
// lower-cased: "*x*" contains x, "*x" ends with x, "x*" begins with x, anything else is
// compared whole. A "*" inside a pattern is an ordinary character.
commerr::Result<bool> SenderMatchPattern(const ctx::Context& c, const std::string& key,
                                         const std::string& sender);

// One pattern against one sender, both already lower-cased.
bool SenderMatchesOne(std::string_view pattern, std::string_view sender);

}  // namespace util
