/*
 * Edits a CRLF-separated header block as a list of lines. SplitLines cuts the block, EditFields
 * walks the lines, dropping each chosen field with its continuation lines and putting a
 * replacement in its place, and Join glues the kept lines back with CRLF. Delete and replace
 * differ only in the pick predicate they pass. Reading a field and checking for a Message-ID walk
 * the same split lines with the same case-insensitive field test.
 */
#include "libs/mimemessage/header_edit.h"

#include "libs/helpers/utf8/utf8.h"

namespace mimemessage {
namespace {

// A block with no CRLF, or one ending in CRLF, still yields a last line, possibly empty, so Join
// gives back the block byte for byte: "a\r\n" splits into "a" and "", which join to "a\r\n".
std::vector<std::string_view> SplitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t i = block.find("\r\n");
    if (i == std::string_view::npos) {
      lines.push_back(block);
      return lines;
    }
    lines.push_back(block.substr(0, i));
    block.remove_prefix(i + 2);
  }
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out.append(lines[i]);
  }
  return out;
}

// The colon must come right after the name, so "Subject : x" and "X-Subject: x" are not Subject
// fields. Letters compare by ASCII lowering only.
bool IsFieldLine(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 1 || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (helpers::utf8::AsciiLower(line[i]) != helpers::utf8::AsciiLower(name[i])) return false;
  return true;
}

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A value whose only line breaks are folds.
std::string SafeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A CRLF is kept as a fold. When the value ends there, or the next byte is not a blank or tab,
    // a space is added so the text after it stays a continuation: "x\r\nBcc: y" becomes "x\r\n
    // Bcc: y".
    if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      if (i + 1 >= v.size() || (v[i + 1] != ' ' && v[i + 1] != '\t')) out += ' ';
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// header with each field of the name that pick(k) chooses (k counts those fields from 1)
// taken out with its continuation lines, and replacement, unless empty, in its place.
template <class Pick>
std::string EditFields(std::string_view header, std::string_view name, Pick pick,
                       std::string_view replacement) {
  std::vector<std::string_view> kept;
  int count = 0;
  bool dropping = false;
  for (std::string_view line : SplitLines(header)) {
    // count grows only on lines of the name, so pick sees each field's ordinal. The replacement
    // goes in once, where the picked field line stood.
    if (IsFieldLine(line, name) && pick(++count)) {
      if (!replacement.empty()) kept.push_back(replacement);
      dropping = true;
      continue;
    }
    // Continuation lines after a dropped field go with it. Any other line ends the drop, including
    // a later field of the name that pick refuses.
    if (dropping && IsContinuation(line)) continue;
    dropping = false;
    kept.push_back(line);
  }
  return Join(kept);
}

}  // namespace

std::string DelKeyFromHeader(std::string_view header, std::string_view name) {
  return EditFields(header, name, [](int) { return true; }, {});
}

std::string ReplaceKeyInHeader(std::string_view header, std::string_view name, int n,
                               std::string_view value) {
  std::string replacement = std::string(name) + ": " + SafeValue(value);
  return EditFields(
      header, name, [n](int k) { return k == n; }, replacement);
}

std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  bool in_entry = false;
  for (std::string_view line : SplitLines(header)) {
    if (IsFieldLine(line, name)) {
      // The text after the colon is trimmed of blanks, CR and LF at both ends, so "A:   " gives
      // one empty value rather than none.
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && IsWhite(v.front())) v.remove_prefix(1);
      while (!v.empty() && IsWhite(v.back())) v.remove_suffix(1);
      out.emplace_back(v);
      in_entry = true;
      continue;
    }
    if (in_entry && IsContinuation(line)) {
      // Only the end of a continuation is trimmed. Its leading blank or tab stays, after the LF
      // that joins it to the value.
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      out.back() += '\n';
      out.back().append(line);
      continue;
    }
    in_entry = false;
  }
  return out;
}

std::string AddMessageIDifNotExists(std::string_view header, std::string_view id) {
  for (std::string_view line : SplitLines(header))
    if (IsFieldLine(line, "message-id")) return std::string(header);
  std::string field = "Message-ID: <" + std::string(id) + ">";
  // An empty block gets the field alone: a leading empty line would end the header.
  if (header.empty()) return field;
  return std::string(header) + "\r\n" + field;
}

}  // namespace mimemessage
