// The reading side of a session that needs no session: the part of a command line the
// debug log may show, SASL Base64, and the reader of a message after DATA.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/net/conn.h"

namespace mailengine::smtp {

// The line as the debug log may show it: an AUTH line only up to its mechanism name, so
// that credentials never reach the log.
std::string_view LoggableLine(std::string_view line);

// Base64 of a SASL exchange: the URL-safe alphabet when the text holds "-" or "_", else the
// standard one, padded in both cases; white space around the text is ignored.
std::optional<std::string> DecodeSaslBase64(std::string_view text);

// Removes from a received message's header section the private fields that only the server
// itself may write ("X-Ostel-*", "X-Blacklisted-At"), continuation lines included. Fed the
// message line by line, without line ends.
class PrivateFieldFilter {
 public:
  bool Keep(std::string_view line);

 private:
  bool in_header_ = true;
  bool dropping_ = false;
};

// How reading a message ended.
enum class DataEnd {
  kComplete,     // the end marker arrived
  kLineTooLong,  // a line held the reader's limit before its line feed
  kTooLarge,     // the stored size passed the limit
  kReadError,    // the connection failed (err tells how)
  kWriteError,   // the sink failed (err)
};

struct DataOutcome {
  DataEnd end = DataEnd::kComplete;
  commerr::Error err;
};

// Reads a message from conn up to the end marker: "." CR LF right after a CR LF (or as the
// first line). Each other line is stored without its trailing CRs, with a leading dot
// removed, ended by CR LF, and counted against limit; private header fields are dropped
// after counting. Stored bytes reach sink in pieces of at least chunk bytes and once more
// at the end. Every line must arrive within timeout.
DataOutcome ReadMessageData(net::Conn& conn, int64_t limit, size_t chunk,
                            std::chrono::steady_clock::duration timeout,
                            const std::function<commerr::Error(const std::string&)>& sink);

}  // namespace mailengine::smtp
