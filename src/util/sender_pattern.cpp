/*
 * Matches a sender against wildcard patterns from a list setting, read through the pass's settings
 * database.
 */
#include "util/sender_pattern.h"

#include "libs/helpers/utf8/utf8.h"
#include "util/settingsdb.h"

namespace util {

bool SenderMatchesOne(std::string_view pattern, std::string_view sender) {
  bool lead = pattern.starts_with('*');
  bool trail = pattern.ends_with('*');
  if (!lead && !trail) return sender == pattern;
  size_t b = pattern.find_first_not_of('*');
  std::string_view core;
  // core runs from the first non-star to the last: "a*b*" gives "a*b", and "*" alone leaves core
  // empty, which every sender contains.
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
  std::string s = helpers::utf8::ToLower(sender);
  // Patterns are lower-cased on each call; an empty list answers false.
  for (const std::string& p : *patterns)
    if (SenderMatchesOne(helpers::utf8::ToLower(p), s)) return true;
  return false;
}

}  // namespace util
