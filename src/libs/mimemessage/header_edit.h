// Small edits of a message header block (the bytes before the empty line that ends the
// header, lines separated by CRLF) made on the delivery path without parsing the message:
// dropping private fields, replacing a subject, reading a field, adding a Message-ID.
// A field line of a name begins, in any letter case, with the name and then ":" (no blank
// between); a line that begins with a blank or tab continues the field above it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mimemessage {

// Drops every field of the name with its continuation lines.
std::string DelKeyFromHeader(std::string_view header, std::string_view name);

// Replaces the n-th field of the name (counted from 1) and its continuation lines with
// "name: value"; an n below 1 or above the count changes nothing. value may be folded
// (CRLF followed by a blank or tab); any other line break in it is made a fold, so that a
// value can never start a field of its own.
std::string ReplaceKeyInHeader(std::string_view header, std::string_view name, int n,
                               std::string_view value);

// The values of every field of the name, top to bottom: the text after the colon trimmed,
// with each continuation line (trailing blanks, tabs and CRs cut, leading ones kept)
// appended after an LF.
std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view name);

// Appends "Message-ID: <id>" as the last line unless a Message-ID field exists.
std::string AddMessageIDifNotExists(std::string_view header, std::string_view id);

}  // namespace mimemessage
