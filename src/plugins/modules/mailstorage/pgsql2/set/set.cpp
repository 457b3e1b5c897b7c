/*
 * Parses an IMAP message set into single numbers and ranges, bounded by the highest number, and
 * writes them as one SQL condition joined by or. Elements that do not read are skipped rather than
 * rejected, and a set that keeps nothing gives "()".
 */
#include "plugins/modules/mailstorage/pgsql2/set/set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/journal/journal.h"

namespace plugins::modules::mailstorage::pgsql2::set {

namespace {

// Keeps empty pieces: ",,5," gives "", "", "5", "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// "*" or an unsigned decimal 64-bit number (digits only: no sign, no blanks).
commerr::Result<uint64_t> ReadNum(std::string_view s, uint64_t highest) {
  if (s == "*") return highest;
  uint64_t v = 0;
  // from_chars for an unsigned type accepts no sign and fails on overflow, so "+5", "-1" and 2^64
  // are all rejected.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return commerr::Unexpected(commerr::New(fmt::format("invalid number \"{}\" in message set", s)));
  return v;
}

}  // namespace

ConditionGenerator::ConditionGenerator(const ctx::Context& c, const std::string& text,
                                       uint64_t highest, bool uid)
    : uid_(uid) {
  // A highest of 0 means an empty folder: nothing is kept and Condition gives "()".
  if (highest == 0) return;
  for (std::string_view elem : Split(text, ',')) {
    auto pieces = Split(elem, ':');
    if (pieces.size() > 2) continue;
    auto a = ReadNum(pieces[0], highest);
    if (!a) {
      journal::Debug(c, commerr::Trace(a.error()));
      continue;
    }
    if (pieces.size() == 1) {
      if (*a <= highest) nums_.push_back(*a);
      continue;
    }
    auto b = ReadNum(pieces[1], highest);
    if (!b) {
      journal::Debug(c, commerr::Trace(b.error()));
      continue;
    }
    // The ends are put in order and only the high end is clipped, so 20:30 with highest 10 becomes
    // 20..10 and matches nothing.
    uint64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    ranges_.emplace_back(lo, std::min(hi, highest));
  }
}

std::string ConditionGenerator::Condition() const {
  const char* col = uid_ ? "id" : "num";
  std::string out;
  if (!nums_.empty()) out = fmt::format("(m.{} in ({}))", col, fmt::join(nums_, ", "));
  for (const auto& [lo, hi] : ranges_) {
    if (!out.empty()) out += " or ";
    out += fmt::format("((m.{} >= {}) and (m.{} <= {}))", col, lo, col, hi);
  }
  return "(" + out + ")";
}

}  // namespace plugins::modules::mailstorage::pgsql2::set
