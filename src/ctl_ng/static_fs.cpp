/*
 * Guesses a media type from a file's leading bytes: fixed signatures pick an image type, else the
 * first 512 bytes decide between UTF-8 text and binary.
 */
#include "ctl_ng/static_fs.h"

namespace ctl_ng {

std::string_view DetectContentType(std::string_view data) {
  // substr clamps to the data's length, so input shorter than a signature compares unequal instead
  // of throwing.
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  // The size check guarantees all six bytes at offset 8 exist before they are compared.
  if (starts("RIFF"sv) && data.size() >= 14 && data.substr(8, 6) == "WEBPVP"sv) return "image/webp";
  // Text when no byte of the first 512 is a control byte other than white space.
  for (char ch : data.substr(0, 512)) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ctl_ng
