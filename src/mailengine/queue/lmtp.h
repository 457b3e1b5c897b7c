// The client side of one LMTP conversation for one recipient (RFC 2033): greeting, LHLO,
// MAIL, RCPT, DATA with the end-of-data reply for that recipient, QUIT. Any reply but the
// expected class fails the conversation with the server's text.
#pragma once

#include <chrono>
#include <string>

#include "libs/commerr/error.h"

namespace mailengine::queue {

struct LmtpTarget {
  std::string host;
  int port = 24;
  std::string lhlo;  // the name the client gives in LHLO
};

struct LmtpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds command{std::chrono::minutes(5)};
  std::chrono::milliseconds data_end{std::chrono::minutes(12)};
};

// Hands message (CRLF lines) from sender to rcpt. The connection is closed on every path.
commerr::Error LmtpSend(const LmtpTarget& to, const std::string& sender, const std::string& rcpt,
                        const std::string& message, const LmtpLimits& limits = {});

}  // namespace mailengine::queue
