#include "mailengine/imap/engine.h"

#include <chrono>

namespace mailengine::imap {

commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool) {
  conn->BindContext(c);
  conn->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
  commerr::Error e = conn->Write("* BYE Service not available\r\n");
  conn->Close();
  return e ? commerr::Trace(e) : commerr::Error();
}

}  // namespace mailengine::imap
