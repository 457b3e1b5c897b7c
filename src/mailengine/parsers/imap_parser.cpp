/*
 * Turns the argument tail of an IMAP command line into named text arguments. CmdCaps holds one row
 * per command; a caller cuts the tag, an optional "uid" and the command name with TrimTagCmd, then
 * Parse hands the tail and a partly filled ImapCmdParams to that row's process function. Each
 * process function takes the params by value, checks only the shape of the tail, and returns the
 * params with entries added or nullopt. FindLiteral and DeleteLiteral both walk the line through
 * ScanMarkers, which tracks double-quote state so that braces inside quoted strings are left
 * alone.
 */
#include "mailengine/parsers/imap_parser.h"

#include "libs/helpers/utf8/utf8.h"
#include "mailengine/parsers/parser_tools.h"

namespace mailengine::parsers::imap_parser {

using parser_tools::ImapTokenSplitter;
using parser_tools::TrimPrefixCI;
using Out = std::optional<ImapCmdParams>;

using parser_tools::IsSpace;

namespace {

// Only ' ' is removed, not tabs or other IsSpace characters.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The empty text counts as blank.
bool IsBlank(std::string_view s) {
  for (char ch : s)
    if (!IsSpace(ch)) return false;
  return true;
}

bool Enclosed(std::string_view s, char open, char close) {
  return s.size() >= 2 && s.front() == open && s.back() == close;
}

// A splitter failure becomes an empty vector, so every caller's token-count check rejects the
// line.
std::vector<std::string> Tokens(std::string_view tail) {
  auto t = ImapTokenSplitter(tail);
  return t ? std::move(*t) : std::vector<std::string>{};
}

void SetUid(ImapCmdParams& p) {
  // The stored value keeps its trailing space.
  if (p.Uid) p.Params["uid"] = "uid ";
}

Out processNoParams(std::string_view tail, ImapCmdParams p) {
  if (!tail.empty()) return std::nullopt;
  return p;
}

Out processID(std::string_view tail, ImapCmdParams p) {
  // Accepts "NIL" in any case or a parenthesised list and stores the tail unchanged; Parse has
  // already refused an empty tail.
  if (helpers::utf8::AsciiLower(tail) != "nil" && !Enclosed(tail, '(', ')')) return std::nullopt;
  p.Params["params"] = std::string(tail);
  return p;
}

Out processAUTHENTICATE(std::string_view tail, ImapCmdParams p) {
  // Fields are split on IsSpace rather than by the IMAP token splitter; "PLAIN dGVzdA==" gives
  // mech "PLAIN" and creds "dGVzdA==", while a third field rejects the line.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && IsSpace(tail[i])) ++i;
    size_t start = i;
    while (i < tail.size() && !IsSpace(tail[i])) ++i;
    if (i > start) fields.push_back(tail.substr(start, i - start));
  }
  if (fields.empty() || fields.size() > 2) return std::nullopt;
  p.Params["mech"] = std::string(fields[0]);
  if (fields.size() == 2) p.Params["creds"] = std::string(fields[1]);
  return p;
}

// Exactly names.size() tokens, stored under names in order.
template <size_t N>
Out Exactly(std::string_view tail, ImapCmdParams p, const char* const (&names)[N]) {
  auto t = Tokens(tail);
  // Since N is at least one, a splitter failure (empty vector) always lands here.
  if (t.size() != N) return std::nullopt;
  for (size_t i = 0; i < N; ++i) p.Params[names[i]] = std::move(t[i]);
  return p;
}

Out processLOGIN(std::string_view tail, ImapCmdParams p) {
  static const char* const names[] = {"user", "passwd"};
  return Exactly(tail, std::move(p), names);
}

Out processMboxName(std::string_view tail, ImapCmdParams p) {
  static const char* const names[] = {"mbname"};
  return Exactly(tail, std::move(p), names);
}

Out processRENAME(std::string_view tail, ImapCmdParams p) {
  static const char* const names[] = {"oldname", "newname"};
  return Exactly(tail, std::move(p), names);
}

Out processLIST(std::string_view tail, ImapCmdParams p) {
  static const char* const names[] = {"base", "f"};
  return Exactly(tail, std::move(p), names);
}

Out processSTATUS(std::string_view tail, ImapCmdParams p) {
  auto t = Tokens(tail);
  if (t.size() != 2 || !Enclosed(t[1], '(', ')')) return std::nullopt;
  // "INBOX (MESSAGES UNSEEN)" stores elements "MESSAGES UNSEEN"; "()" or "( )" is refused by the
  // blank check below.
  std::string inner = t[1].substr(1, t[1].size() - 2);
  if (IsBlank(inner)) return std::nullopt;
  p.Params["mbname"] = std::move(t[0]);
  p.Params["elements"] = std::move(inner);
  return p;
}

Out processAPPEND(std::string_view tail, ImapCmdParams p) {
  auto t = Tokens(tail);
  // Shape is mailbox, optional (flags), optional "date", then {size}; INBOX (\Seen) "5-Jan-2020
  // 07:08:09 +0000" {120} stores flags "\Seen", the date without quotes and size "120".
  if (t.size() < 2 || t.size() > 4) return std::nullopt;
  p.Params["mbname"] = t[0];
  size_t pos = 1;
  if (Enclosed(t[pos], '(', ')')) p.Params["flags"] = t[pos].substr(1, t[pos].size() - 2), ++pos;
  if (pos >= t.size()) return std::nullopt;
  if (Enclosed(t[pos], '"', '"')) {
    std::string date = t[pos].substr(1, t[pos].size() - 2);
    if (IsBlank(date)) return std::nullopt;
    p.Params["date"] = std::move(date);
    ++pos;
  }
  if (pos >= t.size() || !Enclosed(t[pos], '{', '}')) return std::nullopt;
  std::string size = t[pos].substr(1, t[pos].size() - 2);
  for (char ch : size)
    if (ch < '0' || ch > '9') return std::nullopt;
  p.Params["size"] = std::move(size);
  return p;
}

Out processSEARCH(std::string_view tail, ImapCmdParams p) {
  SetUid(p);
  auto t = Tokens(tail);
  if (t.empty()) return std::nullopt;
  std::string_view query = tail;
  if (helpers::utf8::AsciiLower(t[0]) == "charset") {
    // CHARSET needs a charset name and at least one search key after it.
    if (t.size() < 3) return std::nullopt;
    p.Params["charset"] = t[1];
    // The query is cut from the original tail, not rebuilt from tokens, so the spacing and quoting
    // of the keys survive; "CHARSET UTF-8 FROM x" gives query "FROM x".
    query = TrimLeft(TrimPrefixCI(TrimLeft(TrimPrefixCI(query, "charset")), t[1]));
  }
  p.Params["query"] = std::string(query);
  return p;
}

Out processFETCH(std::string_view tail, ImapCmdParams p) {
  SetUid(p);
  auto t = Tokens(tail);
  if (t.size() < 2 || !isMsgSet(t[0])) return std::nullopt;
  // "1:3 (FLAGS BODY[])" stores msg_set "1:3" and the raw query "(FLAGS BODY[])".
  std::string_view query = TrimLeft(TrimPrefixCI(tail, t[0]));
  if (IsBlank(query)) return std::nullopt;
  p.Params["msg_set"] = t[0];
  p.Params["query"] = std::string(query);
  return p;
}

Out processSTORE(std::string_view tail, ImapCmdParams p) {
  SetUid(p);
  auto t = Tokens(tail);
  if (t.size() != 3 || !isMsgSet(t[0])) return std::nullopt;
  std::string item = t[1], op;
  // A leading '+' or '-' becomes op; with neither, op stays empty. "+FLAGS.SILENT" gives op "+"
  // and data_part "FLAGS.SILENT", its case kept.
  if (item.front() == '+' || item.front() == '-') op = item.substr(0, 1), item.erase(0, 1);
  std::string lower = helpers::utf8::AsciiLower(item);
  if (lower != "flags" && lower != "flags.silent") return std::nullopt;
  std::string flags = t[2];
  // Parentheses are stripped only when both are present; a single bare flag is stored as it is.
  if (Enclosed(flags, '(', ')')) flags = flags.substr(1, flags.size() - 2);
  p.Params["msg_set"] = t[0];
  p.Params["op"] = op;
  p.Params["data_part"] = item;
  p.Params["flags"] = flags;
  return p;
}

Out processCOPY(std::string_view tail, ImapCmdParams p) {
  SetUid(p);
  auto t = Tokens(tail);
  if (t.size() != 2 || !isMsgSet(t[0])) return std::nullopt;
  p.Params["msg_set"] = t[0];
  p.Params["mbname"] = t[1];
  return p;
}

Out processGETQUOTA(std::string_view tail, ImapCmdParams p) {
  auto t = Tokens(tail);
  if (t.size() != 1) return std::nullopt;
  std::string_view root = t[0];
  while (!root.empty() && (root.front() == ' ' || root.front() == '"')) root.remove_prefix(1);
  while (!root.empty() && (root.back() == ' ' || root.back() == '"')) root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  p.Params["quotaroot"] = t[0];
  return p;
}

// Where a well-formed marker starting at line[i] == '{' ends (the index after its
// closing brace); 0 for a malformed one.
size_t MarkerEnd(std::string_view line, size_t i) {
  size_t j = i + 1;
  while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
  // For "{12}" at index 0, j stops at 3 on '}' and 4 is returned; "{12" and "{}" both return 0.
  if (j == i + 1 || j >= line.size() || line[j] != '}') return 0;
  return j + 1;
}

bool MarkerStart(std::string_view line, size_t i) {
  // A digit and at least one more character must follow, so "{1" at the line end is not treated as
  // a marker and its '{' goes to on_char.
  return line[i] == '{' && i + 2 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9';
}

// Walks line calling on_marker(start, end) for every marker start outside quotes (end 0
// for a malformed one) and on_char(i) for every other character.
template <class M, class C>
void ScanMarkers(std::string_view line, M on_marker, C on_char) {
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    char ch = line[i];
    // A '"' preceded by a backslash leaves the quote state unchanged.
    if (ch == '"' && i > 0 && line[i - 1] != '\\') quoted = !quoted;
    if (!quoted && MarkerStart(line, i)) {
      size_t end = MarkerEnd(line, i);
      on_marker(i, end);
      // After a malformed marker only its '{' is passed over; the digits that follow reach on_char
      // one by one.
      if (end) {
        i = end;
        continue;
      }
    } else {
      on_char(i);
    }
    ++i;
  }
}

}  // namespace

const std::string& ImapCmdParams::Get(const std::string& name) const {
  // The static empty string keeps the returned reference valid after the call; a found value lives
  // only as long as this ImapCmdParams and its entry.
  static const std::string empty;
  auto it = Params.find(name);
  return it == Params.end() ? empty : it->second;
}

const std::vector<ImapCmd>& CmdCaps() {
  // Built once on the first call; search, fetch, store and copy are the only rows with CanUID set,
  // and their parsers record the prefix through SetUid.
  static const std::vector<ImapCmd> table = {
      {"id", false, processID},
      {"capability", false, processNoParams},
      {"noop", false, processNoParams},
      {"logout", false, processNoParams},
      {"authenticate", false, processAUTHENTICATE},
      {"login", false, processLOGIN},
      {"starttls", false, processNoParams},
      {"select", false, processMboxName},
      {"examine", false, processMboxName},
      {"create", false, processMboxName},
      {"delete", false, processMboxName},
      {"rename", false, processRENAME},
      {"subscribe", false, processMboxName},
      {"unsubscribe", false, processMboxName},
      {"list", false, processLIST},
      {"lsub", false, processLIST},
      {"status", false, processSTATUS},
      {"append", false, processAPPEND},
      {"check", false, processNoParams},
      {"close", false, processNoParams},
      {"expunge", false, processNoParams},
      {"search", true, processSEARCH},
      {"fetch", true, processFETCH},
      {"store", true, processSTORE},
      {"copy", true, processCOPY},
      {"getquota", false, processGETQUOTA},
      {"getquotaroot", false, processMboxName},
      {"namespace", false, processNoParams},
  };
  return table;
}

std::optional<ImapCmdParams> Parse(const ImapCmd& cmd, std::string_view tail, ImapCmdParams p) {
  // Rows without arguments need an empty tail, and every other row needs a non-empty one.
  if (cmd.Process != processNoParams && tail.empty()) return std::nullopt;
  return cmd.Process(tail, std::move(p));
}

std::string FindLiteral(std::string_view line) {
  std::string result;
  ScanMarkers(
      line,
      [&](size_t start, size_t end) {
        // Each marker overwrites result, so the last one wins and a later malformed marker clears
        // it; for "{12}" at start 5 and end 9 this takes the two characters from index 6.
        result = end ? std::string(line.substr(start + 1, end - start - 2)) : std::string();
      },
      [](size_t) {});
  return result;
}

std::string DeleteLiteral(std::string_view line) {
  std::string out;
  // The output never grows past the input, since characters are only dropped.
  out.reserve(line.size());
  ScanMarkers(
      line,
      [&](size_t start, size_t end) {
        // A malformed marker keeps its '{'; "a1 APPEND x {12}" becomes "a1 APPEND x " with the
        // trailing space left in.
        if (!end) out.push_back(line[start]);
      },
      [&](size_t i) { out.push_back(line[i]); });
  return out;
}

std::string_view TrimTagCmd(std::string_view line, std::string_view tag, std::string_view cmd) {
  // Tag, "uid" and command are each removed case-insensitively with spaces trimmed around them;
  // "a1 UID FETCH 1 (FLAGS)" with tag "a1" and cmd "fetch" yields "1 (FLAGS)".
  line = TrimLeft(TrimPrefixCI(TrimLeft(line), tag));
  line = TrimLeft(TrimPrefixCI(line, "uid"));
  return TrimLeft(TrimPrefixCI(line, cmd));
}

bool isMsgSet(std::string_view text) {
  if (text.empty()) return false;
  // Only the characters are checked; ranges and their order are left to later stages.
  for (char ch : text)
    if (!(ch >= '0' && ch <= '9') && ch != ':' && ch != ',' && ch != '*') return false;
  return true;
}

}  // namespace mailengine::parsers::imap_parser
