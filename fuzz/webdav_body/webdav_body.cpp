// The reader of DAV request bodies (PROPFIND, PROPPATCH and the REPORT roots, any root
// really) and the records filled from it. Whatever it accepts, writing it back must give a
// document the reader accepts again (unless a limit of the reader stops it), and writing
// that must give the same bytes: no input makes the writer produce malformed XML.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/webdav/internal/handler.h"

using namespace webdav::internal;

namespace {

std::string Write(const RawXMLValue& v) {
  std::string out;
  XmlWriter w(out);
  v.MarshalXML(w);
  return out;
}

template <class T>
void DecodeAndWrite(const RawXMLValue& root) {
  T record;
  if (root.Decode(record)) return;
  std::string out;
  XmlWriter w(out);
  record.MarshalXML(w);
}

bool IsLimit(const std::string& text) {
  for (std::string_view limit : {"too many attributes", "too many namespace prefix",
                                 "attribute value too long", "document too large"})
    if (text.find(limit) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto root = ReadXMLElement(body);
  if (!root) return 0;

  DecodeAndWrite<MultiStatus>(root.value());
  DecodeAndWrite<PropertyUpdate>(root.value());
  PropFind pf;
  if (!root->Decode(pf)) {
    PropFindFuncs props{
        {DisplayNameName, [](const RawXMLValue& r) -> commerr::Result<RawXMLValue> { return r; }}};
    auto resp = NewPropFindResponse("/p/", pf, props);
    if (resp) {
      std::string out;
      XmlWriter w(out);
      NewMultiStatus({*resp}).MarshalXML(w);
      if (!ReadXMLElement(out)) __builtin_trap();
    }
  }

  std::string once = Write(*root);
  auto again = ReadXMLElement(once);
  if (!again) {
    if (!IsLimit(again.error().Text())) __builtin_trap();
    return 0;
  }
  if (Write(*again) != once) __builtin_trap();
  return 0;
}
