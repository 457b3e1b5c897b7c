// Feeds arbitrary bytes as a server's side of the conversation to the SMTP client's reply
// reader: the greeting, then replies read one after another until the stream fails.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libs/smtp/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays within the socket buffer, so the write cannot block
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  auto cl = smtp::Client::New(std::make_unique<net::Conn>(fds[0]), "mx.fuzz.test",
                              std::chrono::seconds(1));
  if (!cl) return 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = (*cl)->Cmd(0, "");
    if (!r) {
      (void)smtp::AsReply(r.error());
      break;
    }
    if (r->Code < 100 || r->Code > 599) std::abort();
  }
  return 0;
}
