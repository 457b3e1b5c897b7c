// Feeds bytes through a real socket pair into the session line reader (and the
// connection's own line reader) and checks every result against a plain model of the
// reading rules. Input: byte 0 picks the line limit and the reader, the rest is the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/helpers/net_reader.h"
#include "libs/net/conn.h"

namespace {

const size_t kLimits[] = {1, 2, 3, 5, 8, 64, 4096};

struct Step {
  std::string bytes;
  bool too_long = false;
  bool failed = false;
  bool operator==(const Step& o) const {
    return bytes == o.bytes && too_long == o.too_long && failed == o.failed;
  }
};

// The session reader's rules: one byte at a time; at LF a full buffer is too long,
// otherwise trailing CRs go; a byte that finds the buffer full is dropped.
std::vector<Step> ModelNetReader(const std::string& in, size_t limit, bool literals) {
  std::vector<Step> out;
  size_t pos = 0;
  for (;;) {
    Step s;
    bool done = false;
    while (!done) {
      if (pos >= in.size()) {
        out.push_back(Step{"", false, true});
        return out;
      }
      char b = in[pos++];
      if (b == '\n') {
        if (s.bytes.size() >= limit) {
          s.too_long = true;
        } else {
          while (!s.bytes.empty() && s.bytes.back() == '\r') s.bytes.pop_back();
        }
        done = true;
      } else if (s.bytes.size() >= limit) {
        s.too_long = true;
        done = true;
      } else {
        s.bytes.push_back(b);
      }
    }
    out.push_back(s);
    if (literals) {
      size_t k = s.bytes.size() % 7;
      if (pos + k > in.size()) {
        out.push_back(Step{"", false, true});
        return out;
      }
      out.push_back(Step{in.substr(pos, k), false, false});
      pos += k;
    }
  }
}

// The connection's reader: accepted when fewer than limit bytes stand before the LF;
// one CR before the LF goes; a too-long line leaves the rest of itself unread.
std::vector<Step> ModelConnReadLine(const std::string& in, size_t limit) {
  std::vector<Step> out;
  size_t pos = 0;
  for (;;) {
    size_t lf = in.find('\n', pos);
    size_t before = (lf == std::string::npos ? in.size() : lf) - pos;
    if (before >= limit) {
      out.push_back(Step{"", true, false});
      pos += limit;
      continue;
    }
    if (lf == std::string::npos) {
      out.push_back(Step{"", false, true});
      return out;
    }
    std::string line = in.substr(pos, before);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(Step{line, false, false});
    pos = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t limit = kLimits[data[0] % 7];
  int mode = (data[0] / 7) % 3;  // 0 session reader, 1 with literals, 2 connection reader
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  auto conn = std::make_unique<net::Conn>(fds[0]);
  // Most inputs fit the socket buffer and are written at once; larger ones are written
  // by a task while the reader runs (threads are costly under the sanitizers).
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::thread writer;
  if (off == input.size()) {
    ::close(fds[1]);
  } else {
    writer = std::thread([&, off]() mutable {
      while (off < input.size()) {
        ssize_t n = ::send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fds[1]);
    });
  }

  std::vector<Step> got, want;
  if (mode == 2) {
    want = ModelConnReadLine(input, limit);
    for (;;) {
      auto r = conn->ReadLine(limit);
      if (r) {
        got.push_back(Step{*r, false, false});
      } else if (commerr::Is(r.error(), net::ErrLineTooLong)) {
        got.push_back(Step{"", true, false});
      } else {
        got.push_back(Step{"", false, true});
        break;
      }
      if (got.size() > want.size()) break;
    }
  } else {
    bool literals = mode == 1;
    want = ModelNetReader(input, limit, literals);
    auto reader = helpers::NewNetReader(int(limit), conn.get(), std::chrono::seconds(30));
    for (;;) {
      auto r = reader.ReadLine();
      if (!r) {
        got.push_back(Step{"", false, true});
        break;
      }
      got.push_back(Step{std::string(r->bytes), r->tooLong, false});
      if (literals) {
        auto lit = reader.ReadSize(r->bytes.size() % 7);
        if (!lit) {
          got.push_back(Step{"", false, true});
          break;
        }
        got.push_back(Step{*lit, false, false});
      }
      if (got.size() > want.size()) break;
    }
  }
  conn.reset();  // unblocks a writer stuck on a full socket
  if (writer.joinable()) writer.join();
  if (!(got == want)) __builtin_trap();
  return 0;
}
