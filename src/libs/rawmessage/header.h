// A message header read without decoding: fields in order, each with its canonical name,
// its unfolded value and the raw bytes it was read from. Fields added by the program have
// no raw bytes and are formatted when written. "First" is topmost; names match in any case.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/io.h"
#include "libs/rawmessage/media_type.h"

namespace rawmessage {

class BufReader;
class HeaderFields;

// The MIME canonical form of a field name ("content-type" gives "Content-Type"); a name
// holding a byte that may not stand in a field name is returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);

class Header {
 public:
  Header() = default;

  // Puts a new field at the top.
  void Add(std::string_view name, std::string_view value);
  // Adds one complete field (name, colon, value, line break) at the top, its bytes kept as
  // given (a missing final line break is added). Fails like header reading does.
  commerr::Error AddRaw(std::string_view bytes);
  Header Copy() const { return *this; }
  // Removes every field of that name.
  void Del(std::string_view name);
  // Value of the first field of that name; empty when none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Len() const { return fields_.size(); }
  // Each name to its values, first to last.
  std::map<std::string, std::vector<std::string>> Map() const;
  // Raw bytes of the first field of that name (see HeaderFields::Raw); empty when none.
  commerr::Result<std::string> Raw(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  std::vector<std::string> Values(std::string_view name) const;
  std::string Text(std::string_view name) const { return Get(name); }
  void SetText(std::string_view name, std::string_view value) { Set(name, value); }

  // "text/plain" with no parameters when there is no Content-Type field; on a parse
  // failure the raw value, no parameters and the error.
  osteltypes::ValueAndError<osteltypes::MediaType> ContentType() const;
  void SetContentType(std::string_view type, const Params& params);
  // Like ContentType, but with no default: an absent field gives an empty type.
  osteltypes::ValueAndError<osteltypes::MediaType> ContentDisposition() const;
  void SetContentDisposition(std::string_view type, const Params& params);

  // Iterators over all fields, or those of one name, first to last. They refer to this
  // header, which must outlive them.
  std::unique_ptr<HeaderFields> Fields();
  std::unique_ptr<HeaderFields> FieldsByKey(std::string_view name);

  // Writes every field (raw bytes, or formatted) and the empty line that ends the header.
  commerr::Error WriteTo(osteltypes::Writer& w) const;

  struct Field {
    std::string key;    // canonical name
    std::string value;  // unfolded value
    std::string raw;    // bytes as read, every line ended by CRLF
    bool has_raw = false;
  };
  // Appends a field read from a message at the bottom.
  void AppendRead(Field f) { fields_.push_back(std::move(f)); }

 private:
  friend class HeaderFields;
  // Top to bottom.
  std::vector<Field> fields_;
};

// A field iterator; Next must return true before the other operations (except Len) mean
// anything.
class HeaderFields final : public osteltypes::ImapMessageHeaderFields {
 public:
  HeaderFields(Header* h, std::string key_lower) : h_(h), key_(std::move(key_lower)) {}

  // Removes the current field from the header.
  void Del();
  std::string Key() override;
  // How many fields the iterator covers.
  size_t Len() const;
  bool Next() override;
  // Read fields give their bytes; added ones are formatted, and fail with "field name
  // contains incorrect symbols (\x%x at %v)" or "field value contains \r\n (at %v)".
  commerr::Result<std::string> Raw() override;
  // The value with RFC 2047 words decoded; on failure the undecoded value and the error.
  osteltypes::ValueAndError<std::string> Text() override;
  std::string Value() override;

 private:
  bool Matches(const Header::Field& f) const;
  const Header::Field* Current() const;

  Header* h_;
  std::string key_;  // lower case; empty for all fields
  ptrdiff_t cur_ = -1;
};

// Reads a header up to and including the first empty line (or the end of the input).
// Failures: "message: malformed MIME header initial line: %v", "message: malformed MIME
// header line: %v", "message: malformed MIME header key: %v".
commerr::Result<Header> ReadHeader(BufReader& r);

// One field as the program writes it: name, ": ", value folded at blanks so that lines
// stay within 76 characters (998 where no blank allows 76), each line ended by CRLF.
std::string FormatHeaderField(std::string_view name, std::string_view value);

}  // namespace rawmessage
