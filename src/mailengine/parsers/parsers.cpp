#include "mailengine/parsers/parsers.h"

#include <vector>

#include "mailengine/parsers/parser_tools.h"

namespace mailengine::parsers {

using parser_tools::Lower;

namespace {

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

struct SmtpCmd {
  std::string_view Cmd;
  std::vector<std::string_view> Tokens;
};

const std::vector<SmtpCmd>& smtpCmds() {
  static const std::vector<SmtpCmd> table = {
      {"quit", {"quit"}},
      {"rset", {"rset"}},
      {"ehlo", {"ehlo"}},
      {"helo", {"helo"}},
      {"mail", {"mail", "from", ":"}},
      {"rcpt", {"rcpt", "to", ":"}},
      {"data", {"data"}},
      {"noop", {"noop"}},
      {"auth", {"auth"}},
      {"starttls", {"starttls"}},
  };
  return table;
}

// RFC 3501 tag characters: printable ASCII but for the atom specials and "+".
bool TagChar(char ch) {
  if (ch <= ' ' || ch >= 0x7f) return false;
  switch (ch) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']': case '+':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<ImapCmdParams> ImapInput(std::string_view raw) {
  std::string line = parser_tools::NormalizeLine(raw);
  auto tokens = parser_tools::ImapTokenSplitter(line);
  if (!tokens || tokens->size() < 2) return std::nullopt;
  bool uid = Lower((*tokens)[1]) == "uid";
  if (uid && tokens->size() < 3) return std::nullopt;
  std::string word = Lower((*tokens)[uid ? 2 : 1]);
  for (const auto& row : imap_parser::CmdCaps()) {
    if (row.Cmd != word) continue;
    if (uid && !row.CanUID) return std::nullopt;
    ImapCmdParams p;
    p.Cmd = std::string(row.Cmd);
    p.Uid = uid;
    p.Params["tag"] = (*tokens)[0];
    std::string_view tail = imap_parser::TrimTagCmd(line, (*tokens)[0], row.Cmd);
    while (!tail.empty() && tail.back() == ' ') tail.remove_suffix(1);
    return imap_parser::Parse(row, tail, std::move(p));
  }
  return std::nullopt;
}

std::optional<SmtpCmdParams> SmtpInput(std::string_view raw) {
  std::string line = parser_tools::NormalizeLine(raw);
  auto tokens = parser_tools::ByteTokens(line);
  if (tokens.empty()) return std::nullopt;
  for (const auto& row : smtpCmds()) {
    if (tokens.size() < row.Tokens.size()) continue;
    bool match = true;
    for (size_t i = 0; i < row.Tokens.size() && match; ++i) match = Lower(tokens[i]) == row.Tokens[i];
    if (!match) continue;
    std::string_view rest = TrimLeft(line);
    for (auto t : row.Tokens) rest = TrimLeft(parser_tools::TrimPrefixCI(rest, t));
    return SmtpCmdParams{std::string(row.Cmd), std::string(rest)};
  }
  return std::nullopt;
}

std::string ReadableTag(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && TagChar(line[i])) ++i;
  bool ends = i == line.size() || line[i] == ' ' || line[i] == '\t';
  if (i == start || !ends || i - start > 64) return "*";
  return std::string(line.substr(start, i - start));
}

}  // namespace mailengine::parsers
