// Feeds arbitrary bytes to the address parsers and normalisers; a parsed address always
// holds an "@", and normalising never fails.
#include "libs/ostelmail/address.h"
#include "libs/rawmessage/address_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto one = ostelmail::ParseAddress(in);
  if (one && one->Address.find('@') == std::string::npos) std::abort();
  if (!one && one.error().Text().empty()) std::abort();
  auto list = rawmessage::ParseAddressList(in);
  if (list) {
    for (const auto& a : *list)
      if (a.Address.find('@') == std::string::npos) std::abort();
  }
  rawmessage::NormalizeAddress(in);
  auto norm = rawmessage::NormalizeAddressList(in);
  (void)rawmessage::ParseAddressList(norm);
  return 0;
}
