// The IMAP command table and one argument parser per command shape. The parsers check
// the shape of a line only; message sets, FETCH items, SEARCH keys, flags, dates and
// mailbox names pass on as text for the mailbox engine and the storages to judge.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailengine::parsers::imap_parser {

// A parsed IMAP command.
struct ImapCmdParams {
  // The lower-case command name of the table.
  std::string Cmd;
  // The line came with the UID prefix.
  bool Uid = false;
  // Named arguments; "tag" is always there.
  std::map<std::string, std::string> Params;

  // The named argument, or the empty text when it was not set.
  const std::string& Get(const std::string& name) const;
};

using ProcessFunc = std::optional<ImapCmdParams> (*)(std::string_view tail, ImapCmdParams p);

// One row of the command table.
struct ImapCmd {
  std::string_view Cmd;
  bool CanUID;
  ProcessFunc Process;
};

// Every command of the server, searched in this order.
const std::vector<ImapCmd>& CmdCaps();

// Parses the tail of a normalised line for the row cmd.
std::optional<ImapCmdParams> Parse(const ImapCmd& cmd, std::string_view tail, ImapCmdParams p);

// The digits of the last literal marker ("{" digits "}") outside double quotes; empty
// when the line has none or a malformed marker follows the last one.
std::string FindLiteral(std::string_view line);
// The line without its well-formed literal markers outside double quotes.
std::string DeleteLiteral(std::string_view line);

// The argument part of a line: tag, an optional "uid" and the command name removed.
std::string_view TrimTagCmd(std::string_view line, std::string_view tag, std::string_view cmd);

// True when text is not empty and holds only digits, ":", "," and "*".
bool isMsgSet(std::string_view text);

}  // namespace mailengine::parsers::imap_parser
