// Cards of the global address list, made from the user databases' entries at each request.
#include "dav/carddav/carddav.h"
#include "libs/helpers/base64/base64.h"
#include "libs/vcard/vcard.h"

namespace dav::carddav {

std::string toBase64(const std::string& photo) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  if (photo.starts_with(kPng)) return "data:image/png;base64," + helpers::base64::Encode(photo);
  if (photo.starts_with(kJpeg)) return "data:image/jpeg;base64," + helpers::base64::Encode(photo);
  return photo;
}

webdav::carddav::Card GALCard(const osteltypes::GALObjectInfo& info) {
  using webdav::carddav::Field;
  // Texts of the user databases are escaped for the card; the address keeps its ";"
  // components and the photo is a URI.
  auto text = [](const std::string& v) { return Field{vcard::EscapeText(v)}; };
  webdav::carddav::Card card;
  card["VERSION"] = {Field{"4.0"}};
  card["EMAIL"] = {text(info.Email)};
  for (const std::string& alt : info.AltEmails) card["EMAIL"].push_back(text(alt));
  card["UID"] = {text(info.Email)};
  card["FN"] = {text(info.DisplayName)};
  if (!info.Phone.empty()) card["TEL"] = {text(info.Phone)};
  if (!info.Photo.empty()) card["PHOTO"] = {Field{toBase64(info.Photo)}};
  if (!info.Birthday.empty()) card["BDAY"] = {text(info.Birthday)};
  if (!info.Address.empty()) {
    // An address without components is one text, which stands in the first of the seven
    // (its commas escaped, or clients would read a list); one with components is kept.
    std::string adr = info.Address;
    if (adr.find(';') == std::string::npos) adr = vcard::EscapeText(adr) + ";;;;;;";
    card["ADR"] = {Field{adr}};
  }
  if (!info.Organization.empty()) card["ORG"] = {text(info.Organization)};
  if (!info.Role.empty()) card["ROLE"] = {text(info.Role)};
  return card;
}

}  // namespace dav::carddav
