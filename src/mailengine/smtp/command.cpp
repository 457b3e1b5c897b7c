#include "mailengine/smtp/command.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <vector>

namespace mailengine::smtp {

namespace {

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// Runs of white space collapse to one blank, none at either end.
std::string Normalize(std::string_view raw) {
  std::string out;
  for (char ch : raw) {
    if (IsSpace(ch)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The next token: a word, or the colon standing alone.
std::string_view NextToken(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return {};
  size_t n = rest.front() == ':' ? 1 : rest.find_first_of(" :");
  if (n == std::string_view::npos) n = rest.size();
  std::string_view t = rest.substr(0, n);
  rest.remove_prefix(n);
  return t;
}

bool EqualCI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

struct Row {
  const char* cmd;
  std::array<const char*, 3> tokens;
};

const Row kCommands[] = {
    {"quit", {"quit"}}, {"rset", {"rset"}},           {"ehlo", {"ehlo"}},
    {"helo", {"helo"}}, {"mail", {"mail", "from", ":"}}, {"rcpt", {"rcpt", "to", ":"}},
    {"data", {"data"}}, {"noop", {"noop"}},           {"auth", {"auth"}},
    {"starttls", {"starttls"}},
};

}  // namespace

std::optional<SmtpCommand> ParseCommand(std::string_view raw) {
  std::string line = Normalize(raw);
  for (const Row& row : kCommands) {
    std::string_view rest = line;
    bool match = true;
    for (const char* t : row.tokens) {
      if (!t) break;
      if (!EqualCI(NextToken(rest), t)) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return SmtpCommand{row.cmd, std::string(rest)};
  }
  return std::nullopt;
}

std::string_view LoggableLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (line.size() - i < 4 || !EqualCI(line.substr(i, 4), "auth")) return line;
  i += 4;
  while (i < line.size() && IsSpace(line[i])) ++i;
  while (i < line.size() && !IsSpace(line[i])) ++i;
  return line.substr(0, i);
}

std::optional<std::string> DecodeSaslBase64(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.size() % 4) return std::nullopt;
  bool url = text.find_first_of("-_") != std::string_view::npos;
  std::string std_form(text);
  size_t pad = 0;
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& ch = std_form[i];
    if (url && ch == '-') ch = '+';
    else if (url && ch == '_') ch = '/';
    else if (!url && (ch == '-' || ch == '_')) return std::nullopt;
    else if (url && (ch == '+' || ch == '/')) return std::nullopt;
    if (ch == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < std_form.size()) return std::nullopt;
      ++pad;
    } else if (pad || !(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/')) {
      return std::nullopt;
    }
  }
  if (std_form.empty()) return std::string();
  std::vector<unsigned char> out(std_form.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_form.data()),
                          static_cast<int>(std_form.size()));
  if (n < 0 || size_t(n) < pad) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(n) - pad);
}

std::string StoredDataLine(std::string_view line) {
  if (!line.empty() && line.front() == '.') line.remove_prefix(1);
  std::string out(line);
  out += "\r\n";
  return out;
}

bool PrivateFieldFilter::Keep(std::string_view line) {
  if (!in_header_) return true;
  if (line.empty()) {
    in_header_ = dropping_ = false;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') return !dropping_;
  std::string name(line.substr(0, line.find(':')));
  while (!name.empty() && IsSpace(name.back())) name.pop_back();
  for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  dropping_ = name.rfind("x-ostel-", 0) == 0 || name == "x-blacklisted-at";
  return !dropping_;
}

}  // namespace mailengine::smtp
