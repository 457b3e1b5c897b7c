/*
 * Turns one received line into a command. An IMAP line is normalised, split into IMAP tokens and
 * matched by its command word against the imap_parser::CmdCaps rows. The first matching row and
 * the line's tail then go to imap_parser::Parse. An SMTP line is normalised and byte-tokenised
 * once in SmtpLine, whose After matches the leading words. ReadableTag serves lines that fail.
 */
#include "mailengine/parsers/parsers.h"

#include <vector>

#include "libs/helpers/utf8/utf8.h"
#include "mailengine/parsers/parser_tools.h"

namespace mailengine::parsers {

namespace {

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// RFC 3501 tag characters: printable ASCII but for the atom specials and "+".
bool TagChar(char ch) {
  // With a signed char, bytes of 0x80 and above are negative and fail the first test. Either way,
  // no control, space or non-ASCII byte is a tag character.
  if (ch <= ' ' || ch >= 0x7f) return false;
  switch (ch) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
    case '+':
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
  // The second token decides whether the third is the command: "a1 UID FETCH" looks up fetch with
  // Uid set.
  bool uid = helpers::utf8::AsciiLower((*tokens)[1]) == "uid";
  if (uid && tokens->size() < 3) return std::nullopt;
  std::string word = helpers::utf8::AsciiLower((*tokens)[uid ? 2 : 1]);
  for (const auto& row : imap_parser::CmdCaps()) {
    if (row.Cmd != word) continue;
    // A UID prefix on a command whose row does not allow it rejects the line; no other row is
    // tried.
    if (uid && !row.CanUID) return std::nullopt;
    ImapCmdParams p;
    p.Cmd = std::string(row.Cmd);
    p.Uid = uid;
    p.Params["tag"] = (*tokens)[0];
    // The tail is cut from the normalised line, not rebuilt from tokens, so quoted arguments reach
    // Parse with their exact bytes.
    std::string_view tail = imap_parser::TrimTagCmd(line, (*tokens)[0], row.Cmd);
    while (!tail.empty() && tail.back() == ' ') tail.remove_suffix(1);
    return imap_parser::Parse(row, tail, std::move(p));
  }
  return std::nullopt;
}

SmtpLine::SmtpLine(std::string_view raw)
    : line_(parser_tools::NormalizeLine(raw)), tokens_(parser_tools::ByteTokens(line_)) {}

std::optional<std::string> SmtpLine::After(std::span<const std::string_view> words) const {
  // An empty word list never matches, and neither does a line with fewer tokens than words.
  if (words.empty() || tokens_.size() < words.size()) return std::nullopt;
  for (size_t i = 0; i < words.size(); ++i)
    if (helpers::utf8::AsciiLower(tokens_[i]) != words[i]) return std::nullopt;
  std::string_view rest = TrimLeft(line_);
  // Each word surely starts the rest, since its token matched. Cutting it off without case, then
  // the spaces after it, leaves the arguments: "QUIT." with {"quit"} gives ".".
  for (auto w : words) rest = TrimLeft(parser_tools::TrimPrefixCI(rest, w));
  return std::string(rest);
}

std::string ReadableTag(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && TagChar(line[i])) ++i;
  bool ends = i == line.size() || line[i] == ' ' || line[i] == '\t';
  // Gives "*" for an empty tag, for a tag over 64 bytes, or for one ended by a non-tag byte, such
  // as the "{" in "a{1".
  if (i == start || !ends || i - start > 64) return "*";
  return std::string(line.substr(start, i - start));
}

}  // namespace mailengine::parsers
