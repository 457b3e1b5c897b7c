/*
 * Parses a signed decimal integer with Go's error texts. A sign is stripped, the digits are
 * checked by hand, and std::from_chars reads the magnitude as unsigned before it is compared with
 * the limit for the bit width.
 */
#include "libs/helpers/utf8/strconv.h"

#include <fmt/format.h>

#include <charconv>

#include "libs/helpers/utf8/quote.h"

namespace helpers::utf8 {

commerr::Result<int64_t> ParseInt(std::string_view text, std::string_view func, int bits) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return commerr::Unexpected(
        commerr::New(fmt::format("strconv.{}: parsing {}: {}", func, Quote(text), why)));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("invalid syntax");
  // The magnitude as unsigned, so that the most negative value fits.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // For bits 8, the limit is 128 when negative and 127 otherwise. bits must be 1..64 for the shift
  // to be defined.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1);
  if (ec != std::errc() || mag > limit) return fail("value out of range");
  // 0 - mag wraps in unsigned arithmetic, so a magnitude of 2^63 gives the most negative int64_t.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace helpers::utf8
