/*
 * Builds pieces of a plain outgoing message: header text as a quoted string or RFC 2047 encoded
 * words, an RFC 5322 date, a message ID, and a whole single-part message with a base64 body.
 * EncodeWords splits q- or b-encoded words at character boundaries so each stays within 75
 * characters. NewSimpleMessage runs the subject through EncodeRFC2047 and joins CRLF-ended
 * headers; its short form takes the offset from the host's local time zone.
 */
#include "libs/helpers/mail_text.h"

#include <fmt/format.h>

#include <ctime>

#include "libs/helpers/base64/base64.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/rawmessage/words.h"

namespace helpers {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
// RFC 2047, section 2: an encoded word is at most 75 characters; the content of one
// "=?utf-8?q?...?=" word may then take 63 of them.
constexpr size_t kMaxContentLen = 75 - 10 - 2;
// 63 / 4 * 3 = 45 input bytes, whose base64 is 60 characters, the most that fits in 63.
constexpr size_t kMaxBase64Bytes = kMaxContentLen / 4 * 3;

// Byte length of the character at the front of s, as utf8::DecodeRune reports it.
size_t RuneLen(std::string_view s) { return utf8::DecodeRune(s).size; }

// Space becomes '_', printable ASCII other than '=', '?' and '_' stays, and any other byte becomes
// '=' plus two uppercase hex digits, so '=' gives "=3D".
void QString(std::string& out, std::string_view s) {
  for (unsigned char b : s) {
    if (b == ' ') {
      out += '_';
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
}

// Encoded words, split between characters, never inside one.
std::string EncodeWords(std::string_view s, bool b_encoding) {
  std::string open = b_encoding ? "=?utf-8?b?" : "=?utf-8?q?";
  std::string out = open;
  auto split = [&] {
    out += "?= ";
    out += open;
  };
  if (b_encoding) {
    size_t last = 0, cur = 0;
    for (size_t i = 0; i < s.size();) {
      size_t n = RuneLen(s.substr(i));
      // A word is closed before the character that would pass 45 bytes, so no character is split
      // across two base64 words: fifteen three-byte characters fill 45 bytes and the sixteenth
      // opens a new word.
      if (cur + n > kMaxBase64Bytes) {
        out += Base64(s.substr(last, i - last));
        split();
        last = i;
        cur = 0;
      }
      cur += n;
      i += n;
    }
    out += Base64(s.substr(last));
  } else {
    size_t cur = 0;
    for (size_t i = 0; i < s.size();) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      size_t n, enc;
      // The limit counts encoded length: a kept ASCII byte or a space costs 1, and every byte of
      // any other character costs 3 as "=XX".
      if (b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_') {
        n = 1, enc = 1;
      } else {
        n = RuneLen(s.substr(i));
        enc = 3 * n;
      }
      // Ten two-byte characters cost 60, so the eleventh, at 66, opens a new word.
      if (cur + enc > kMaxContentLen) {
        split();
        cur = 0;
      }
      QString(out, s.substr(i, n));
      cur += enc;
      i += n;
    }
  }
  out += "?=";
  return out;
}

std::string NoLineBreaks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// RFC 5322 date-time: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatDate(std::chrono::system_clock::time_point date, int offset) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Adding the offset before gmtime_r makes the broken-down fields the wall time at that offset,
  // not UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  std::time_t local = static_cast<std::time_t>(secs + offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  // Offset -25200 s gives -420 minutes and "-0700"; 19800 s gives "+0530"; seconds below a minute
  // are dropped.
  int off_min = offset / 60;
  char sign = off_min < 0 ? '-' : '+';
  if (off_min < 0) off_min = -off_min;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off_min / 60, off_min % 60);
}

}  // namespace

std::string Base64(std::string_view s) { return base64::Encode(s); }

std::string MessageIDfromTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  // The form is seconds.nanoseconds-hex; floor keeps the nanosecond part in 0..999999999 even
  // before the epoch, and it is not zero-padded, so 5 ns prints as 5.
  return fmt::format("{}.{}-{}", secs.count(), frac, randomid::NewHex());
}

std::string EncodeRFC2047(std::string_view text) {
  if (text.empty()) return "";
  bool printable = true;
  for (unsigned char c : text) {
    // Printable ASCII, space and tab may stand in a quoted string, with '"' and '\' escaped by a
    // backslash.
    if (!((c >= '!' && c <= '~') || c == ' ' || c == '\t')) {
      printable = false;
      break;
    }
  }
  if (printable) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  // Quotes and specials may not stand in a q-encoded display name (RFC 2047, section 5.3).
  bool b = text.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos;
  return EncodeWords(text, b);
}

std::string DecodeRFC2047(std::string_view text) {
  auto r = rawmessage::DecodeWords(text);
  // On a decode error or an empty result the input comes back unchanged.
  if (!r || r->empty()) return std::string(text);
  return std::move(*r);
}

std::string NewSimpleMessage(std::string_view sender, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             std::chrono::system_clock::time_point date, int utc_offset_seconds) {
  std::string subj = EncodeRFC2047(subject);
  // Drops the outer quotes EncodeRFC2047 puts around printable text; encoded words carry none, and
  // an empty subject leaves the field empty.
  if (!subject.starts_with('"') && !subject.ends_with('"')) {
    size_t a = subj.find_first_not_of('"');
    if (a == std::string::npos) {
      subj.clear();
    } else {
      subj = subj.substr(a, subj.find_last_not_of('"') - a + 1);
    }
  }
  std::string out;
  out += "Date: " + FormatDate(date, utc_offset_seconds) + "\r\n";
  // Line breaks become spaces so a value cannot start another header line.
  out += "From: " + NoLineBreaks(sender) + "\r\n";
  out += "To: " + NoLineBreaks(recipient) + "\r\n";
  out += "Subject: " + subj + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // Every body line ends in CRLF, the last one too: a signer or a relay that finds a
  // body cut off mid-line refuses it or appends a line end of its own.
  std::string b64 = Base64(body);
  // Base64 in lines of at most 76 characters, each ending in CRLF; append clamps the last line,
  // and an empty body adds no line after the blank one.
  for (size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string NewSimpleMessage(std::string_view sender, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             std::chrono::system_clock::time_point date) {
  std::time_t t = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the host zone's offset at that very instant, so dates in summer and winter time
  // each get their own offset.
  return NewSimpleMessage(sender, recipient, subject, body, date, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace helpers
