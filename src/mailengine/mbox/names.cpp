/*
 * Splits, joins, normalises and checks folder names against a hierarchy separator. NormalizeName
 * trims the name, splits it with SplitName, fixes the first element's case and rejoins it with
 * JoinName; ValidName is true exactly when NameFault finds nothing.
 */
#include "mailengine/mbox/names.h"

#include <algorithm>
#include <cctype>

#include "libs/helpers/utf8/utf8.h"
#include "mailengine/mbox/mbox.h"

namespace mailengine::mbox {

std::vector<std::string> SplitName(std::string_view name, std::string_view sep) {
  std::vector<std::string> parts;
  // Without this the loop would never advance, since finding an empty string matches at start.
  if (sep.empty()) {
    parts.emplace_back(name);
    return parts;
  }
  size_t start = 0;
  // Example: "a//b/" with "/" gives "a", "", "b", "".
  for (;;) {
    size_t at = name.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(name.substr(start));
      return parts;
    }
    parts.emplace_back(name.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string JoinName(const std::vector<std::string>& parts, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string NormalizeName(std::string_view name, std::string_view sep) {
  // Trims any character of sep, not sep as a string.
  size_t b = name.find_first_not_of(sep);
  // A name made only of separator characters normalises to empty.
  if (b == std::string_view::npos) return {};
  size_t e = name.find_last_not_of(sep);
  name = name.substr(b, e - b + 1);
  std::vector<std::string> parts = SplitName(name, sep);
  // SplitName always returns at least one element, so parts[0] exists.
  if (helpers::utf8::AsciiLower(parts[0]) == "inbox") parts[0] = "INBOX";
  return JoinName(parts, parts.size(), sep);
}

bool ValidName(std::string_view name, std::string_view sep) { return NameFault(name, sep).empty(); }

std::string NameFault(std::string_view name, std::string_view sep) {
  if (name.empty()) return "Name is empty";
  for (const auto& bad : MboxNameBadChars) {
    if (name.find(bad) == std::string_view::npos) continue;
    std::string all;
    // The reply lists every forbidden character, not only the one found.
    for (const auto& ch : MboxNameBadChars) all += (all.empty() ? "" : ", ") + ch;
    return "Name has one of (" + all + ")";
  }
  for (const auto& part : SplitName(name, sep)) {
    if (part.empty()) return "Name has an empty level between two separators";
    if (part == "." || part == "..") return "Name has a level \".\" or \"..\"";
    for (unsigned char ch : part) {
      if (ch == 0) return "Name has a NUL byte";
      if (ch < 0x20 || ch == 0x7f) return "Name has a control character";
      if (ch == '|') return "Name has \"|\"";
    }
  }
  return {};
}

}  // namespace mailengine::mbox
