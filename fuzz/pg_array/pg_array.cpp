// PostgreSQL array text: the reader never crashes on any input, and whatever it reads
// comes back unchanged through the literal builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/pgsql/array.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto elems = pgsql::ParseArray(in);
  if (!elems) return 0;
  auto again = pgsql::ParseArray(pgsql::ArrayLiteral(*elems));
  if (!again || *again != *elems) std::abort();
  (void)pgsql::ParseIntArray(in);
  (void)pgsql::ParseFloatArray(in);
  return 0;
}
