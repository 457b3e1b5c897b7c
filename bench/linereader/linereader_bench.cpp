// Session line reading over a real socket, in bytes per second: the buffered NetReader
// against the byte-at-a-time reader it replaced, both reading the same message-shaped
// stream (78-byte lines, as DATA and APPEND bring them) that a task keeps writing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "libs/helpers/byte_net_reader.h"
#include "libs/helpers/net_reader.h"
#include "libs/net/conn.h"

namespace {

using namespace std::chrono_literals;

template <class Reader>
void BM_ReadLines(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string line = std::string(76, 'm') + "\r\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  std::thread writer([&, fd = fds[1]] {
    for (;;)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });
  auto conn = std::make_unique<net::Conn>(fds[0]);
  Reader reader(4096, conn.get(), 30s);
  const int lines_per_round = 1000;
  for (auto _ : state) {
    for (int i = 0; i < lines_per_round; ++i) {
      auto r = reader.ReadLine();
      if (!r) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(r->bytes.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * lines_per_round * int64_t(line.size()));
  ::shutdown(fds[1], SHUT_RDWR);
  writer.join();
  ::close(fds[1]);
}

BENCHMARK(BM_ReadLines<helpers::NetReader>)->Name("NetReader/buffered")->UseRealTime();
BENCHMARK(BM_ReadLines<helpers::ByteNetReader>)->Name("NetReader/byte_at_a_time")->UseRealTime();

}  // namespace
