// The pieces of the ENVELOPE and BODYSTRUCTURE texts that every mail storage writes the same
// way: quoted strings and literals, address lists, media-type parameters, dispositions,
// languages and locations of one MIME header. Each storage puts them together itself (when
// it parses, what it keeps).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"

namespace imapgrammar {

// An IMAP quoted string: '"' and '\' escaped. A quoted string cannot hold a line end, so a
// stray CR or LF becomes a blank rather than breaking the response it is sent in.
std::string Quote(std::string_view s);
// NIL for the empty text.
std::string QuoteOrNil(std::string_view s);
// "{n}" CRLF and the bytes.
std::string Literal(std::string_view s);
// Every LF that is not preceded by CR becomes CRLF.
std::string Crlf(std::string_view s);
// The size and the line count (LF) of Crlf(s), without making it: a BODYSTRUCTURE needs only
// these of a leaf's body.
struct CrlfMeasure {
  size_t size = 0;
  size_t lines = 0;
};
CrlfMeasure MeasureCrlf(std::string_view s);
// Every byte that is not part of valid UTF-8 becomes U+FFFD.
std::string ValidUtf8(std::string_view s);
// s without ASCII white space at either end.
std::string_view TrimBlanks(std::string_view s);
// The bytes after the header's empty line (LF or CRLF line ends); nothing without one.
std::string_view AfterHeader(std::string_view s);
// An INTERNALDATE value, quoted, in the server's local zone with English month names
// whatever the locale: "05-Mar-2024 14:07:09 +0300".
std::string InternalDate(int64_t secs);

// An address list of the ENVELOPE: NIL when empty or when it does not parse (logged at
// debug level with the value as read and normalised).
std::string AddressList(const ctx::Context& c, const std::string& value);

// Type and subtype as they stand in Content-Type (text/plain when it has no "/").
std::pair<std::string, std::string> TypeParts(osteltypes::ImapMessageHeader& h);
// Whether the entity is an attached message (message/rfc822, in any case, with or without
// parameters): its structure and its sections reach into the message it carries.
bool IsAttachedMessage(osteltypes::ImapMessageHeader& h);
// The Content-Type parameters with a value, NIL when none or when it does not parse.
std::string BodyParams(osteltypes::ImapMessageHeader& h);
// (type (params)) of Content-Disposition, type in lower case; NIL when absent or bad.
std::string BodyDisposition(osteltypes::ImapMessageHeader& h);
// Every Content-Language value split at ",", "|" and ";"; NIL without the field.
std::string BodyLanguages(osteltypes::ImapMessageHeader& h);
// Disposition, languages and location: the extension data after MD5.
std::string BodyExtension(osteltypes::ImapMessageHeader& h);

}  // namespace imapgrammar
