#include "libs/helpers/regex_groups.h"

namespace helpers {
namespace {

// Group names by index (1-based); unnamed groups have the empty name.
std::vector<std::string> GroupNames(const RE2& re) {
  std::vector<std::string> names(size_t(re.NumberOfCapturingGroups()) + 1);
  for (const auto& [idx, name] : re.CapturingGroupNames()) names[size_t(idx)] = name;
  return names;
}

GroupMap ToMap(const std::vector<std::string>& names, const std::vector<re2::StringPiece>& m) {
  GroupMap out;
  for (size_t i = 1; i < m.size(); ++i)
    out[names[i]] = m[i].data() ? std::string(m[i].data(), m[i].size()) : std::string();
  return out;
}

// The width of the UTF-8 character at pos (1 for an invalid byte), as the matcher steps
// past an empty match.
size_t CharWidth(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 1;
  if (pos + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

std::optional<GroupMap> ReGroupsToMap(const RE2& re, std::string_view text) {
  if (!re.ok()) return std::nullopt;
  std::vector<re2::StringPiece> m(size_t(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece t(text.data(), text.size());
  if (!re.Match(t, 0, t.size(), RE2::UNANCHORED, m.data(), int(m.size()))) return std::nullopt;
  return ToMap(GroupNames(re), m);
}

std::vector<GroupMap> ReGroupsToMapMultiple(const RE2& re, std::string_view text) {
  std::vector<GroupMap> out;
  if (!re.ok()) return out;
  auto names = GroupNames(re);
  std::vector<re2::StringPiece> m(names.size());
  re2::StringPiece t(text.data(), text.size());
  size_t pos = 0;
  bool have_prev = false;
  size_t prev_end = 0;
  while (pos <= t.size()) {
    if (!re.Match(t, pos, t.size(), RE2::UNANCHORED, m.data(), int(m.size()))) break;
    size_t start = size_t(m[0].data() - t.data());
    size_t end = start + m[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never right behind the previous match, and the search moves
      // on by one character so it cannot stall.
      if (have_prev && start == prev_end) accept = false;
      pos += pos < t.size() ? CharWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    have_prev = true;
    prev_end = end;
    if (accept) out.push_back(ToMap(names, m));
  }
  return out;
}

}  // namespace helpers
