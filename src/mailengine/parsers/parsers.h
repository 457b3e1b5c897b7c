// The two entry points of the command-line parsers: one received IMAP or SMTP command line
// in, its command and arguments out, or none when the line does not fit any command. The
// caller decides the reply. Pure functions, safe from any number of tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mailengine/parsers/imap_parser.h"

namespace mailengine::parsers {

using imap_parser::ImapCmdParams;

// A parsed SMTP command: the lower-case verb and the rest of the line after the verb's
// words ("mail" keeps the address and its parameters, without "MAIL FROM:").
struct SmtpCmdParams {
  std::string Cmd;
  std::string Params;
};

// One IMAP command line without its line end.
std::optional<ImapCmdParams> ImapInput(std::string_view line);
// One SMTP command line without its line end.
std::optional<SmtpCmdParams> SmtpInput(std::string_view line);

// The tag of a line that failed to parse, for a tagged BAD reply: its first word when that
// is a well-formed tag, else "*".
std::string ReadableTag(std::string_view line);

}  // namespace mailengine::parsers
