// Cleaning of raw address header values before they are parsed for IMAP ENVELOPE: mail
// clients write display names with stray quotes, apostrophes and backslashes that the
// parser would refuse.
#include <string>
#include <vector>

#include "libs/ostelmail/address.h"

namespace ostelmail {
namespace {

// Strips every character of set from both ends; an input made only of set characters gives an
// empty view.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

std::string NormalizeAddress(std::string_view text) {
  // Without "<" there is no name to clean, so the entry passes through.
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string_view t = TrimSet(text, ", \t");
  size_t lt = t.find('<');
  std::string_view name_part = t.substr(0, lt);
  std::string_view addr_part;
  if (lt != std::string_view::npos) {
    addr_part = t.substr(lt + 1);
    // The address ends before any second "<"; a closing ">" is only trimmed off the end.
    addr_part = addr_part.substr(0, addr_part.find('<'));
  }
  if (addr_part.find('@') == std::string_view::npos) return {};

  // Quotes, apostrophes, backslashes and blanks go from the name's ends, and inner quotes turn
  // into blanks, so the name fits in one pair of quotes: 'John "J" Doe' <j@x> becomes "John  J
  // Doe" <j@x>.
  std::string name(TrimSet(name_part, "\"'\\ \t"));
  for (char& c : name)
    if (c == '"') c = ' ';
  std::string addr = "<" + std::string(TrimSet(addr_part, "> \t")) + ">";
  if (name.empty()) return addr;
  return "\"" + name + "\" " + addr;
}

std::string NormalizeAddressList(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  // Splits on commas, except while an odd number of double quotes has been seen.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));

  std::string out;
  for (std::string_view p : pieces) {
    std::string n = NormalizeAddress(p);
    std::string_view kept = TrimSet(n, kWhiteSpace);
    if (TrimSet(n, kBlanks).empty() || kept.empty()) continue;
    if (!out.empty()) out += ", ";
    out += kept;
  }
  return out;
}

}  // namespace ostelmail
