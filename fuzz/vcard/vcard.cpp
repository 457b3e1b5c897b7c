// The vCard reader, writer and stored form. Whatever the reader accepts and the writer can
// write must read back to the same card, and the stored form must come back the same after
// one trip through it.
#include "libs/vcard/vcard.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto card = vcard::Read(text);
  if (!card) return 0;
  if (auto out = vcard::Write(*card)) {
    auto again = vcard::Read(*out);
    if (!again || *again != *card) __builtin_trap();
  }
  auto j = vcard::ToJCard(*card);
  if (!j) __builtin_trap();
  auto once = vcard::FromJCard(*j);
  if (!once) __builtin_trap();
  auto j2 = vcard::ToJCard(*once);
  if (!j2) __builtin_trap();
  auto twice = vcard::FromJCard(*j2);
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}
