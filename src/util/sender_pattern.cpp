#include "util/sender_pattern.h"

#include <locale.h>
#include <wctype.h>

#include "libs/helpers/utf8/utf8.h"
#include "util/settingsdb.h"

namespace util {
namespace {

// The C library's case tables of a UTF-8 locale object, never the process locale.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

}  // namespace

std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  while (!s.empty()) {
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (c0 < 0x80) {
      out += static_cast<char>(c0 >= 'A' && c0 <= 'Z' ? c0 + ('a' - 'A') : c0);
      s.remove_prefix(1);
      continue;
    }
    helpers::utf8::DecodedRune d = helpers::utf8::DecodeRune(s);
    if (helpers::utf8::IsInvalid(d)) {
      out += s[0];
    } else {
      char32_t r = d.rune;
      if (loc) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
      helpers::utf8::AppendRune(out, r);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool SenderMatchesOne(std::string_view pattern, std::string_view sender) {
  bool lead = pattern.starts_with('*');
  bool trail = pattern.ends_with('*');
  if (!lead && !trail) return sender == pattern;
  size_t b = pattern.find_first_not_of('*');
  std::string_view core;
  if (b != std::string_view::npos) core = pattern.substr(b, pattern.find_last_not_of('*') - b + 1);
  if (lead && trail) return sender.find(core) != std::string_view::npos;
  if (lead) return sender.ends_with(core);
  return sender.starts_with(core);
}

commerr::Result<bool> SenderMatchPattern(const ctx::Context& c, const std::string& key,
                                         const std::string& sender) {
  auto db = SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  auto patterns = (*db)->GetStringList(c, key);
  if (!patterns) return commerr::Err(patterns.error());
  std::string s = ToLowerText(sender);
  for (const std::string& p : *patterns)
    if (SenderMatchesOne(ToLowerText(p), s)) return true;
  return false;
}

}  // namespace util
