#pragma once

#include <string>
#include <string_view>

namespace helpers::base64 {

// Standard base64 (RFC 4648, section 4) with padding, in one line.
std::string Encode(std::string_view bytes);

}  // namespace helpers::base64
