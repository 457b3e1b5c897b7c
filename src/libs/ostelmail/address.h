// Mail addresses: the single-address parser used for envelope addresses, the address-list
// parser that keeps encoded words as they stand (for IMAP ENVELOPE), and the normalisers
// that clean raw header values before the list parser sees them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace ostelmail {

// A parsed address: the display name (empty when there is none) and the bare address.
struct Address {
  std::string Name;
  std::string Address;
};

inline bool operator==(const Address& a, const Address& b) {
  return a.Name == b.Name && a.Address == b.Address;
}

// Failures with a fixed text. Failures that carry part of the input ("mail: invalid utf-8
// in address: %q" and the like) are errors of their own with the formatted text.
extern const commerr::Error ErrNoAddress;          // "mail: no address"
extern const commerr::Error ErrMissingAtOrAngle;   // "mail: missing '@' or angle-addr"
extern const commerr::Error ErrNoAngleAddr;        // "mail: no angle-addr"
extern const commerr::Error ErrUnclosedAngleAddr;  // "mail: unclosed angle-addr"
extern const commerr::Error ErrNoAddrSpec;         // nothing where the address should be
extern const commerr::Error ErrEmptyQuotedLocal;   // an empty quoted local part
extern const commerr::Error ErrMissingAt;          // no "@" after the local part
extern const commerr::Error ErrNoDomain;           // nothing after the "@"
extern const commerr::Error ErrInvalidString;      // "mail: invalid string"
extern const commerr::Error ErrLeadingDot;         // "mail: leading dot in atom"
extern const commerr::Error ErrDoubleDot;          // "mail: double dot in atom"
extern const commerr::Error ErrTrailingDot;        // "mail: trailing dot in atom"
extern const commerr::Error ErrUnclosedQuoted;     // "mail: unclosed quoted-string"
extern const commerr::Error ErrBadComment;         // "mail: misformatted parenthetical comment"
extern const commerr::Error ErrExpectedComma;      // "mail: expected comma"
extern const commerr::Error ErrEmptyGroup;         // "mail: empty group"
extern const commerr::Error ErrGroupMultiple;      // "mail: group with multiple addresses"
// Wrapped by the error "charset not supported: %q" of an encoded word in another charset.
extern const commerr::Error ErrCharsetNotSupported;

// One address (a group of exactly one address counts as one). RFC 2047 encoded words of
// the display name in UTF-8, ISO-8859-1 and US-ASCII are decoded. Errors are untraced so
// that their texts are exactly the parser's; callers trace them.
commerr::Result<Address> ParseAddress(std::string_view text);

// An address list as a message header holds it. Encoded words stay as they stand, every
// word of a display name on its own; groups contribute their addresses. Stricter than
// ParseAddress about atoms: a trailing dot is refused.
commerr::Result<std::vector<Address>> ParseAddressList(std::string_view text);

// Cleans one raw "Name <addr>" value: the name in double quotes, the address in angle
// brackets; a text without "<" comes back unchanged, one whose bracketed part has no "@"
// comes back empty.
std::string NormalizeAddress(std::string_view text);

// Normalises every comma-separated entry (commas inside double quotes do not separate),
// drops empty ones and joins the rest with ", ".
std::string NormalizeAddressList(std::string_view text);

}  // namespace ostelmail
