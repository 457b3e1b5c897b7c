// The two entry points of the command-line parsers: one received IMAP or SMTP command line
// in, its command and arguments out, or none when the line does not fit any command. The
// caller decides the reply. Pure functions and immutable values, safe from any number of
// tasks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mailengine/parsers/imap_parser.h"

namespace mailengine::parsers {

using imap_parser::ImapCmdParams;

// One IMAP command line without its line end.
std::optional<ImapCmdParams> ImapInput(std::string_view line);

// One SMTP command line without its line end, normalised and cut into byte tokens once, to
// be matched against the rows of the SMTP engine's command table, which owns the verbs.
class SmtpLine {
 public:
  explicit SmtpLine(std::string_view line);
  // When the line's first tokens are words (given lower-case, compared without case): the
  // rest of the line after them without leading spaces, so {"mail", "from", ":"} gives
  // "<a@b.c> SIZE=10" for "mail from : <a@b.c> SIZE=10". None otherwise.
  std::optional<std::string> After(std::span<const std::string_view> words) const;

 private:
  std::string line_;
  std::vector<std::string> tokens_;
};

// The tag of a line that failed to parse, for a tagged BAD reply: its first word when that
// is a well-formed tag, else "*".
std::string ReadableTag(std::string_view line);

}  // namespace mailengine::parsers
