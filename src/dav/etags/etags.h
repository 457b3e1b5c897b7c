// Entity tags of the stored events and contacts, and the If-Match / If-None-Match conditions of
// their writes: the calendar and the address-book stores answer them the same way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/webdav/webdav.h"

namespace dav::etags {

// The entity tag of an event or contact stored at t, in the zone of t:
// "YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE", trailing zeros of the fraction dropped.
std::string ETagOf(const osteltypes::Time& t);
// The instant an entity tag names; none when the text is not one.
std::optional<std::chrono::system_clock::time_point> ParseETag(std::string_view tag);
// A condition of a PUT (If-Match when ifMatch, else If-None-Match) on an object stored at
// `stored` (none when there is none): "*" matches any stored object, a tag the instant it
// names; a tag that names no instant fails, as does If-Match without an object. Failing
// gives EtagError.
commerr::Error CheckCondition(const webdav::ConditionalMatch& m, bool ifMatch,
                              const std::optional<osteltypes::Time>& stored);
// The change time a write of a stored object must still find for the conditions just checked
// to hold as it happens: the stored one when the request set a condition, else none (the
// write is unconditional).
std::optional<osteltypes::Time> WriteCondition(const webdav::ConditionalMatch& ifMatch,
                                               const webdav::ConditionalMatch& ifNoneMatch,
                                               const std::optional<osteltypes::Time>& stored);

}  // namespace dav::etags
