// The field names of rule inputs: padded URL-safe Base64 (RFC 4648 section 5) of the
// compact JSON object {"type":..,"idx":..,"kw":[..]} that describes the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ctl_ng/rules/structs/structs.h"
#include "libs/ctx/context.h"

namespace ctl_ng::rules::form {

// The name of the input of row i and the given type that carries kwParams. A list that
// cannot be written as JSON (bytes that are not UTF-8) gives "" and a debug-log line.
std::string encodeName(const ctx::Context& c, int i, int type, const structs::StrList& kwParams);
// The description a name carries; none for a name that is not a rule input (not padded
// URL-safe Base64, not a JSON object of the right types, a row number outside 0..2^31-1).
std::optional<structs::InputDesc> decodeName(std::string_view name);

// RFC 4648 section 5 with padding.
std::string Base64URLEncode(std::string_view bytes);
// None unless text is padded URL-safe Base64 of a length divisible by four.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace ctl_ng::rules::form
