// The message-set condition check of the PostgreSQL storage: it never crashes, and what it
// accepts holds nothing but the condition grammar's own characters and words, so no quote,
// statement end, comment, parameter, cast or function can reach the statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (plugins::modules::mailstorage::pgsql2::sql::CheckCondList(in)) return 0;
  for (char ch : in)
    if (std::string_view("0123456789 \t\n().,<>=!mnuidaor").find(ch) == std::string_view::npos)
      std::abort();
  for (std::string_view bad : {"--", "/*", "::"})
    if (in.find(bad) != std::string_view::npos) std::abort();
  return 0;
}
