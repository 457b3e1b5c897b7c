/*
 * Fills a libuuid random 16-byte value and spells each byte as two lower-case hex digits, high
 * nibble first.
 */
#include "libs/helpers/randomid/randomid.h"

#include <uuid/uuid.h>

namespace helpers::randomid {

std::string NewHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  uuid_t u;
  uuid_generate_random(u);
  std::string out;
  out.reserve(2 * sizeof u);
  for (unsigned char b : u) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace helpers::randomid
