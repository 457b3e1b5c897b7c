// Console form texts turned into settings values: the parsers must never crash, and what
// they produce must hold their promises (no empty entries, no blanks, lower case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/ostelsettings/base/web_values.h"

namespace base = ostelsettings::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::WebBool(text);
  auto n = base::WebInt64(text);
  if (n && base::WebInt64(std::to_string(*n)).value() != *n) std::abort();
  std::string s = base::WebString(text);
  if (s.size() > text.size()) std::abort();
  for (const std::string& entry : base::WebStringList(text)) {
    if (entry.empty() || entry.find(' ') != std::string::npos ||
        entry.find('\n') != std::string::npos)
      std::abort();
    if (base::ToLowerUtf8(entry) != entry) std::abort();  // lower-casing is idempotent
  }
  (void)base::WebInt64List(text);
  return 0;
}
