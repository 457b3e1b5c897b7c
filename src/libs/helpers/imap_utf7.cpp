/*
 * Forwards to the utf7 package; a decode error becomes the empty text, the same result as decoding
 * an empty name.
 */
#include "libs/helpers/imap_utf7.h"

#include "libs/helpers/utf7/utf7.h"

namespace helpers {

std::string ToImap4Utf7(std::string_view text) { return utf7::EncodeString(text); }

std::string FromImap4Utf7(std::string_view text) {
  auto r = utf7::DecodeString(text);
  return r ? std::move(*r) : std::string();
}

}  // namespace helpers
