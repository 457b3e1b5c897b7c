/*
 * Encodes bytes as padded base64 with OpenSSL's EVP_EncodeBlock, sizing the buffer for the worst
 * case and cutting it to the reported length.
 */
#include "libs/helpers/base64/base64.h"

#include <openssl/evp.h>

namespace helpers::base64 {

std::string Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // With four input bytes the buffer holds 4 * 2 + 1 = 9 characters and is cut to 8; empty input
  // gives length 0.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace helpers::base64
