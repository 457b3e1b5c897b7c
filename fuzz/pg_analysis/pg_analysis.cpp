// The analysis the PostgreSQL storage makes of every message it stores: any bytes give the
// five results (a header that does not parse included), never a failure or a crash; the
// section paths stay distinct and within the signed 8-bit numbers they are stored as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "libs/ctx/context.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

namespace tools = plugins::modules::mailstorage::pgsql2::imap_tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = ctx::Background();
  auto rw = helpers::NewBytesReaderWriter(c, std::string(reinterpret_cast<const char*>(data), size));
  auto a = tools::Analyse(c, rw);
  if (!a) std::abort();
  if (a->envelope.empty() || a->body.empty() || a->bodystructure.empty()) std::abort();
  if (a->headers.paths.size() != a->headers.rows.size()) std::abort();
  std::set<std::vector<int16_t>> seen;
  for (const auto& p : a->headers.paths) {
    if (p.size() > size_t(tools::kMaxDepth)) std::abort();
    for (int16_t n : p)
      if (n < 1 || n > tools::kMaxSectionNum) std::abort();
    if (!seen.insert(p).second) std::abort();
  }
  return 0;
}
