// The iCalendar reader and what is done with what it accepts: the checks, the writer, the
// stored jCal form and the DATE/DATE-TIME reading. A calendar that passes the checks is
// written, read back and written again to the same bytes, and its stored form reads back to
// the same calendar; the reader of the stored form takes any bytes too.
#include "libs/webdav/ical/ical.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace webdav::ical;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)FromJCal(in);
  auto cal = Read(in);
  if (!cal) {
    if (cal.error().Text().empty()) std::abort();
    return 0;
  }
  for (const Component& c : cal->Children)
    for (const Property& p : c.Props)
      if (p.Name == "DTSTART" || p.Name == "DTEND") (void)convertToTime(p);
  if (Check(*cal)) return 0;
  auto text = Write(*cal);
  if (!text) std::abort();
  auto again = Read(*text);
  if (!again) std::abort();
  auto text2 = Write(*again);
  if (!text2 || *text2 != *text) std::abort();
  auto stored = FromJCal(ToJCal(*cal));
  if (!stored) std::abort();
  auto text3 = Write(*stored);
  if (!text3) std::abort();
  if (ToJCal(*stored) != ToJCal(*cal)) std::abort();
  return 0;
}
