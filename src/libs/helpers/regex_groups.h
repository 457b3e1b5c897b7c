// Named capture groups of a regular expression as maps from group name to text.
#pragma once

#include <re2/re2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helpers {

using GroupMap = std::map<std::string, std::string>;

// For the first match: one entry per capturing group, keyed by its name, holding what it
// matched (the empty text when it took no part). Unnamed groups share the empty name and
// the last of them wins; the whole match is not included. nullopt when nothing matches.
std::optional<GroupMap> ReGroupsToMap(const RE2& re, std::string_view text);
// The same map for every match, left to right and without overlap (an empty match right
// after the previous match is skipped); empty when nothing matches.
std::vector<GroupMap> ReGroupsToMapMultiple(const RE2& re, std::string_view text);

}  // namespace helpers
