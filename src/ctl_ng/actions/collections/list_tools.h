// Small pieces of the paged collection pages (calendars, address books): the side-column
// width of their input controls, copies of the posted values without some keys, and the
// numbers the pages read from posted values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::actions::collections {

using plaztk::elements::Params;

// The administrator's side column is narrower.
std::string getStyle(std::string_view user);
// A copy of p without keys; p itself stays as it is.
Params paramsWithoutKey(const Params& p, std::initializer_list<std::string_view> keys);
// A signed decimal 64-bit integer (an optional "+" or "-" and digits only), else none.
std::optional<int64_t> ParseInt64(std::string_view text);
// As ParseInt64, but text that is no number counts as 0 and a number beyond the 64-bit
// range as its nearest bound.
int64_t Int64OrZero(std::string_view text);

}  // namespace ctl_ng::actions::collections
