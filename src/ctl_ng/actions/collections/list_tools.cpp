#include "ctl_ng/actions/collections/list_tools.h"

#include <charconv>
#include <limits>

namespace ctl_ng::actions::collections {

std::string getStyle(std::string_view user) {
  return user == "admin" ? "width: 223px;" : "width: 256px;";
}

Params paramsWithoutKey(const Params& p, std::initializer_list<std::string_view> keys) {
  Params out = p;
  for (auto k : keys) out.erase(std::string(k));
  return out;
}

namespace {

// The digits of a signed number: the sign taken off; empty when the shape is wrong.
std::string_view Digits(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  for (char ch : text)
    if (ch < '0' || ch > '9') return {};
  return text;
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  std::string_view digits = Digits(text, negative);
  if (digits.empty()) return std::nullopt;
  // Parsed with its sign so that the lowest value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return v;
}

int64_t Int64OrZero(std::string_view text) {
  if (auto v = ParseInt64(text)) return *v;
  bool negative = false;
  if (Digits(text, negative).empty()) return 0;
  // Well formed but out of range.
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace ctl_ng::actions::collections
