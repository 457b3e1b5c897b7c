// Client texts the mailbox engine reads or writes itself, apart from any session: LIST and
// LSUB patterns, folder names in replies, and APPEND date-times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/osteltypes/imap.h"

namespace mailengine::mbox {

// The LIST/LSUB pattern match: "*" matches any run, "%" any run without a character of sep,
// everything else itself, case included. prefix_only: the pattern must match a leading
// part of name only.
bool MatchPattern(std::string_view pattern, std::string_view name, std::string_view sep,
                  bool prefix_only = false);
// An APPEND date-time without its quotes ("d-Mon-yyyy hh:mm:ss +zzzz", day and hour in one
// or two digits, a leading space allowed); none when it does not parse or the day does not
// exist.
std::optional<osteltypes::TimePoint> ParseImapDateTime(std::string_view text);
// A folder name as a reply writes it (LIST, LSUB, STATUS, QUOTAROOT): bare when it is an
// atom, else a quoted string with '"' and '\\' escaped.
std::string MailboxNameText(std::string_view name);
// An IMAP quoted string (RFC 3501 section 4.3): '"' and '\\' escaped.
std::string ImapQuoted(std::string_view text);

}  // namespace mailengine::mbox
