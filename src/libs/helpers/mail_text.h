// Builders for the messages the server writes itself: unique message ids, RFC 2047 texts
// and complete plain-text messages for notifications and automatic replies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace helpers {

// Standard base64 (RFC 4648, section 4) with padding, in one line.
std::string Base64(std::string_view bytes);

// "<seconds>.<nanoseconds>-<32 hex digits of a random version-4 UUID>".
std::string MessageIDfromTime(std::chrono::system_clock::time_point t);

// A text as a display name is written: empty stays empty; printable ASCII with blanks and
// tabs as an RFC 5322 quoted string; anything else as "utf-8" encoded words of at most 75
// characters (b when the text holds a double quote, a backtick or one of
// #$%&'(),.:;<>@[]^{|}~, otherwise q).
std::string EncodeRFC2047(std::string_view text);
// Decodes UTF-8, ISO-8859-1 and US-ASCII encoded words; on any failure, or an empty result,
// the text itself.
std::string DecodeRFC2047(std::string_view text);

// A complete message: Date, From, To, Subject (encoded), MIME-Version, Content-Type
// text/plain in utf-8 and a base64 body in lines of 76 characters, every line (the last
// too) ending in CRLF. date is written with the given offset from UTC in seconds. Line
// breaks in sender and recipient become blanks, so neither can add a field.
std::string NewSimpleMessage(std::string_view sender, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             std::chrono::system_clock::time_point date, int utc_offset_seconds);
// The same with the machine's local time zone at that date.
std::string NewSimpleMessage(std::string_view sender, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             std::chrono::system_clock::time_point date);

}  // namespace helpers
