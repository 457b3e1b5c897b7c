// The pure parts of reading SMTP commands: a command line into verb and parameters, the
// part of a line the debug log may show, SASL Base64, and the message lines of DATA.
// No I/O and no state, so they are fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailengine::smtp {

struct SmtpCommand {
  // One of the ten verbs, lower case ("mail" and "rcpt" for MAIL FROM: and RCPT TO:).
  std::string Cmd;
  // The rest of the line after the verb's words, leading blanks removed.
  std::string Params;
};

// One command line without its line end; none when it is no known command.
std::optional<SmtpCommand> ParseCommand(std::string_view line);

// The line as the debug log may show it: an AUTH line only up to its mechanism name, so
// that credentials never reach the log.
std::string_view LoggableLine(std::string_view line);

// Base64 of a SASL exchange: the URL-safe alphabet when the text holds "-" or "_", else the
// standard one, padded in both cases; white space around the text is ignored.
std::optional<std::string> DecodeSaslBase64(std::string_view text);

// One received line of a message (without its line end) as stored: a leading dot removed,
// CR LF appended. The end marker "." is not a message line; callers test for it first.
std::string StoredDataLine(std::string_view line);

// Removes from a received message's header section the private fields that only the server
// itself may write ("X-Ostel-*", "X-Blacklisted-At"), continuation lines included. Fed the
// message line by line, without line ends.
class PrivateFieldFilter {
 public:
  bool Keep(std::string_view line);

 private:
  bool in_header_ = true;
  bool dropping_ = false;
};

}  // namespace mailengine::smtp
