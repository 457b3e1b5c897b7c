// SEARCH criteria of the PostgreSQL storage turned into a condition. Besides not crashing,
// nothing of the criteria may reach the statement text: every quoted literal of the
// condition is one of the fixed ones, and no statement separator appears.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/search/search.h"

namespace s = plugins::modules::mailstorage::pgsql2::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto root = imapgrammar::ParseSearch(in);
  if (!root) return 0;
  static const ctx::Context c;
  s::Sources src{std::string(40, 'a'), [] { return commerr::Result<uint64_t>(10); },
                 [] { return commerr::Result<uint64_t>(11); }, {3, 5}};
  auto cond = s::KeyCondition(c, *root, src, 2);
  if (!cond) return 0;
  const std::string& t = cond->text;
  if (t.find(';') != std::string::npos) std::abort();
  for (size_t i = t.find('\''); i != std::string::npos; i = t.find('\'', i + 1)) {
    size_t end = t.find('\'', i + 1);
    if (end == std::string::npos) std::abort();
    std::string_view lit(t.data() + i + 1, end - i - 1);
    if (lit != "{}" && lit != "russian" && lit != "date" && lit.find("(\\d+\\s+") != 0)
      std::abort();
    i = end;
  }
  return 0;
}
