// FETCH items of the PostgreSQL storage: an item list, a NUL, then a column value as the
// server might send it (a header-row array, message bytes). Besides not crashing, nothing
// of the item text may reach the statement as quoting: header names are bound, so a column
// holds only the prefix's pair of double quotes and the empty-array literal of FLAGS.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"

namespace f = plugins::modules::mailstorage::pgsql2::fetch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view items = in.substr(0, nul);
  std::string_view value = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto chain = imapgrammar::ParseFetchItems(items);
  if (!chain) return 0;
  static const ctx::Context c;
  const std::string prefix(40, 'a');
  for (const auto& it : *chain) {
    f::QueryPart q = f::ItemQueryPart(it, prefix, 2);
    auto dq = std::count(q.column.begin(), q.column.end(), '"');
    auto sq = std::count(q.column.begin(), q.column.end(), '\'');
    if (dq > 2 || (sq != 0 && sq != 2)) std::abort();
    if (q.column.find(';') != std::string::npos || q.join.find(';') != std::string::npos)
      std::abort();
    (void)f::ItemResult(c, it, value, false);
    (void)f::ItemResult(c, it, value, true);
  }
  return 0;
}
