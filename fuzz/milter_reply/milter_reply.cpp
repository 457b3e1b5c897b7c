// Feeds arbitrary bytes to the milter reply reader as a stream of packets, and each
// packet to the collection of end-of-message changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "milter/milter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf(reinterpret_cast<const char*>(data), size);
  milter::LastAction a;
  for (;;) {
    size_t before = buf.size();
    milter::Packet p;
    auto r = milter::ParsePacket(buf, p);
    if (!r || *r == 0) break;
    if (buf.size() >= before) std::abort();  // a packet always consumes bytes
    milter::ApplyModification(ctx::Background(), p, a);
  }
  return 0;
}
