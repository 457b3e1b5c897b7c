// Posted console forms: the first line of the input is the Content-Type, the rest the body
// (also read as a URL query). Parsing must never crash, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ctl_ng/form/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ct = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto p = ctl_ng::form::ParseForm("POST", body, ct, body);
  for (const auto& [name, values] : p.fields)
    if (values.empty()) __builtin_trap();  // every field that is present has a value
  ctl_ng::form::Fields fields;
  ctl_ng::form::Files files;
  (void)ctl_ng::form::ParseMultipart("multipart/form-data; boundary=b", body, fields, files);
  return 0;
}
