// FETCH item lists as clients send them. Besides not crashing, every item read must be one
// the storages can answer: a partial has both numbers or neither, MIME has part numbers,
// header lists belong to HEADER.FIELDS forms only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/imapgrammar/fetch_items.h"

namespace ig = imapgrammar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ig::ParseFetchItems(text);
  if (!r) return 0;
  if (r->empty()) std::abort();
  for (const auto& it : *r) {
    if ((it.start < 0) != (it.len < 0)) std::abort();
    if (it.section == ig::FetchSection::kMime && it.section_part.empty()) std::abort();
    bool fields = it.section == ig::FetchSection::kHeaderFields ||
                  it.section == ig::FetchSection::kHeaderFieldsNot;
    if (fields == it.headers.empty()) std::abort();
    if (it.kind != ig::FetchKind::kBody && (it.structure || it.start >= 0)) std::abort();
  }
  (void)ig::PartNumbers(text);
  return 0;
}
