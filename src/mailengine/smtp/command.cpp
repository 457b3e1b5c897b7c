/*
 * Handles the reading of SMTP input that needs no session. It trims AUTH lines for logging, checks
 * and decodes SASL Base64 through OpenSSL, and reads a DATA body line by line. ReadMessageData
 * passes each line through a PrivateFieldFilter and buffers the lines it keeps for the sink. The
 * filter's state records whether the header section has ended and whether the current field is
 * being dropped.
 */
#include "mailengine/smtp/command.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

#include "libs/helpers/utf8/utf8.h"

namespace mailengine::smtp {

namespace {

// The most bytes a message line may take with its line feed; 4096 bytes before the feed
// make the line too long.
constexpr size_t kDataLineLimit = 4096;

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// Only a is lowered, so b must already be lower case.
bool EqualCI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (helpers::utf8::AsciiLower(a[i]) != b[i]) return false;
  return true;
}

}  // namespace

std::string_view LoggableLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  // Any line whose first word starts with these four letters is cut after its next word, so "AUTH
  // PLAIN <credentials>" becomes "AUTH PLAIN".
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
  // The alphabet is picked from the whole text, so text that mixes "-" or "_" with "+" or "/" is
  // refused.
  bool url = text.find_first_of("-_") != std::string_view::npos;
  std::string std_form(text);
  size_t pad = 0;
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& ch = std_form[i];
    if (url && ch == '-')
      ch = '+';
    else if (url && ch == '_')
      ch = '/';
    else if (!url && (ch == '-' || ch == '_'))
      return std::nullopt;
    else if (url && (ch == '+' || ch == '/'))
      return std::nullopt;
    // An "=" passes only in the last two positions, and anything other than "=" after it is
    // refused. In "ab=c" the "=" passes but the "c" fails.
    if (ch == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < std_form.size()) return std::nullopt;
      ++pad;
    } else if (pad || !(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/')) {
      return std::nullopt;
    }
  }
  if (std_form.empty()) return std::string();
  // EVP_DecodeBlock outputs a zero byte for each padding character, so pad is subtracted. Eight
  // characters ending in "==" give 6 from the call and a result of 4 bytes.
  std::vector<unsigned char> out(std_form.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_form.data()),
                          static_cast<int>(std_form.size()));
  if (n < 0 || size_t(n) < pad) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(n) - pad);
}

bool PrivateFieldFilter::Keep(std::string_view line) {
  if (!in_header_) return true;
  // The first empty line ends the header section, and everything after it is kept.
  if (line.empty()) {
    in_header_ = dropping_ = false;
    return true;
  }
  // A continuation line is kept or dropped along with the field it continues.
  if (line.front() == ' ' || line.front() == '\t') return !dropping_;
  std::string name(line.substr(0, line.find(':')));
  while (!name.empty() && IsSpace(name.back())) name.pop_back();
  name = helpers::utf8::AsciiLower(name);
  dropping_ = name.rfind("x-ostel-", 0) == 0 || name == "x-blacklisted-at";
  return !dropping_;
}

DataOutcome ReadMessageData(net::Conn& conn, int64_t limit, size_t chunk,
                            std::chrono::steady_clock::duration timeout,
                            const std::function<commerr::Error(const std::string&)>& sink) {
  std::string buf, raw;
  int64_t size = 0;
  bool after_crlf = true;
  PrivateFieldFilter filter;
  for (;;) {
    // The deadline is reset for each line, so timeout bounds each line, not the whole message.
    raw.clear();
    // Fails only on a closed or cancelled connection, and then so does the read.
    (void)conn.SetReadDeadline(net::Clock::now() + timeout);
    auto got = conn.ReadUntilLF(raw, kDataLineLimit);
    if (!got) return {DataEnd::kReadError, got.error()};
    if (!*got) return {DataEnd::kLineTooLong, {}};
    // The end marker counts only after a line that ended in CR LF. After a bare LF, "." CR LF has
    // its dot removed and is stored as an empty line.
    if (after_crlf && raw == ".\r\n") break;
    after_crlf = raw.size() >= 2 && raw[raw.size() - 2] == '\r';
    std::string_view line(raw);
    line.remove_suffix(1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    // Size is counted with CR LF before filtering, so dropped private fields still count against
    // limit.
    size += int64_t(line.size() + 2);
    if (size > limit) return {DataEnd::kTooLarge, {}};
    if (!filter.Keep(line)) continue;
    buf.append(line);
    buf += "\r\n";
    if (buf.size() >= chunk) {
      if (commerr::Error e = sink(buf)) return {DataEnd::kWriteError, e};
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (commerr::Error e = sink(buf)) return {DataEnd::kWriteError, e};
  }
  return {};
}

}  // namespace mailengine::smtp
