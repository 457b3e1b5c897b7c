/*
 * Reads and rewrites the raw bytes of a queued message. Split cuts the header from the rest, and
 * the other functions read or edit header fields through the mimemessage helpers. splitAll and
 * decimal serve TryGetSmartHost, and decimal also tells a moderation id from a released sender's
 * address.
 */
#include "mailengine/queue/headers.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "libs/helpers/utf8/utf8.h"
#include "libs/mimemessage/header_edit.h"

namespace mailengine::queue {

namespace {

// Always gives at least one part and keeps empty ones: "" gives {""} and "a::b" gives {"a", "",
// "b"}.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// A decimal 64-bit number as a whole text; out-of-range numbers read as the nearest limit.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // At most one sign, then only digits: "+" alone, "1.5" and " 7" all give none.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  int64_t v = 0;
  // from_chars accepts a minus but no plus, so only a plus is cut off and "-5" goes in whole.
  std::string_view digits = s.substr(s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // "99999999999999999999" reads as the largest int64_t, and its negative as the smallest.
  if (ec == std::errc::result_out_of_range)
    return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

SplitMessage Split(std::string_view msg) {
  size_t p = msg.find("\r\n\r\n");
  // The header stops before the CRLF CRLF, which starts the rest, so header followed by rest is
  // msg again.
  if (p == std::string_view::npos || p == 0) return {"", msg};
  return {msg.substr(0, p), msg.substr(p)};
}

std::optional<osteltypes::SmartHost> TryGetSmartHost(const std::vector<std::string>& values) {
  if (values.empty() || values.front().empty()) return std::nullopt;
  const std::string& v = values.front();
  // A user name cannot hold "@", so the host part is what follows the last one.
  size_t at = v.rfind('@');
  std::string creds = at == std::string::npos ? std::string() : v.substr(0, at);
  // "u:p@relay:2525" gives credentials "u:p" and host part "relay:2525"; with no "@" there are no
  // credentials.
  std::string hostport = at == std::string::npos ? v : v.substr(at + 1);
  osteltypes::SmartHost sh;
  auto hp = splitAll(hostport, ':');
  sh.Host = hp[0];
  // The port is set only when a colon is present: "relay:x" gives 0, and "relay:25:9" takes 25.
  if (hp.size() > 1) sh.Port = decimal(hp[1]).value_or(0);
  auto cp = splitAll(creds, ':');
  // "u:p" gives a user and a password; "u", "u:p:q" or empty credentials set neither.
  if (cp.size() == 2) {
    sh.User = cp[0];
    sh.Pass = cp[1];
  }
  return sh;
}

std::string TransformModeratedMsgHeaders(std::string_view header) {
  auto values = mimemessage::GetKeyFromHeader(header, kModeratedSenderField);
  std::string h = mimemessage::DelKeyFromHeader(header, kModeratedSenderField);
  if (values.empty() || values.front().empty()) return h;
  const std::string& v = values.front();
  auto subjects = mimemessage::GetKeyFromHeader(h, "Subject");
  auto id = decimal(v);
  if (id && *id != 0) {
    // The tag starts with a space. With id 42 and Subject "Hi", the Subject value becomes "Hi
    // [OSTEL-MODERATION-ID: 42]".
    std::string tag = fmt::format(" [{}: {}]", kModerationTagWord, v);
    // A held message without a Subject still has to show the moderator its tag.
    if (subjects.empty()) return h + (h.empty() ? "" : "\r\n") + "Subject:" + tag;
    return mimemessage::ReplaceKeyInHeader(h, "Subject", 1, subjects.front() + tag);
  }
  if (subjects.empty() || subjects.front().empty()) return h;
  std::string subject = subjects.front();
  // Everything from the tag on is cut, so "Hi [OSTEL-MODERATION-ID: 42]" reads "Hi" again.
  size_t cut = subject.find(fmt::format(" [{}: ", kModerationTagWord));
  if (cut != std::string::npos) subject.resize(cut);
  h = mimemessage::ReplaceKeyInHeader(h, "Subject", 1, subject);
  return mimemessage::ReplaceKeyInHeader(h, "From", 1, v);
}

std::optional<std::string> HeaderMessageId(std::string_view header) {
  auto values = mimemessage::GetKeyFromHeader(header, "message-id");
  if (values.empty()) return std::nullopt;
  std::string id = values.front();
  // "<ABC@Example>" gives "abc@example"; only the bracket characters at the two ends are trimmed.
  id = helpers::utf8::AsciiLower(id);
  constexpr std::string_view kTrim = "<>()[]{}";
  size_t b = id.find_first_not_of(kTrim);
  // A value made only of trim characters, such as "<>", gives an empty id rather than none.
  if (b == std::string::npos) return std::string();
  size_t e = id.find_last_not_of(kTrim);
  return id.substr(b, e - b + 1);
}

std::pair<bool, std::string> CheckAndDeleteReplyHeader(std::string body) {
  auto parts = Split(body);
  auto values = mimemessage::GetKeyFromHeader(parts.header, kReplyMarkerField);
  // The value must be exactly "true", so "True" leaves the body unchanged.
  if (values.empty() || values.front() != "true") return {false, std::move(body)};
  std::string out = mimemessage::DelKeyFromHeader(parts.header, kReplyMarkerField);
  // The rest starts with the CRLF CRLF, so the header's end and the body stay as they were.
  out += parts.rest;
  return {true, std::move(out)};
}

}  // namespace mailengine::queue
