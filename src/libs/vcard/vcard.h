// vCard (versions 3.0 and 4.0): reading one card from its text, writing a card back, and
// the stored JSON form (jCard). A card maps the property name, in upper case, to its
// fields in the order they came. A field's value is kept as it stood on its line, escapes
// included, so that structured values (N, ADR) keep their ";" components; use
// UnescapeText and EscapeText for one text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace vcard {

struct Field {
  std::string Value;
  // Parameter name in upper case to its values.
  std::map<std::string, std::vector<std::string>> Params{};
  std::string Group{};
  bool operator==(const Field&) const = default;
};
using Card = std::map<std::string, std::vector<Field>>;

// Reads the first card of text (lines joined where folded; CRLF or LF); what follows its
// END line is not read. Fails on anything that is not one whole card in valid UTF-8.
commerr::Result<Card> Read(std::string_view text);
// BEGIN, VERSION, the other properties in name order, END; CRLF line ends, lines folded at
// 75 octets. Fails when the card has no VERSION or a name that cannot be written.
commerr::Result<std::string> Write(const Card& card);
// Splits one content line into lines of at most 75 octets joined by CRLF and a space,
// never inside a UTF-8 sequence; the result carries no final CRLF.
std::string Fold(std::string_view line);

std::string EscapeText(std::string_view s);
std::string UnescapeText(std::string_view s);

// The card as a jCard document (RFC 7095) and back.
commerr::Result<std::string> ToJCard(const Card& card);
commerr::Result<Card> FromJCard(std::string_view json);

}  // namespace vcard
