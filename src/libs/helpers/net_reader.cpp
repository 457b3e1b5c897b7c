/*
 * Implements the line and literal reads over a net::Conn and the CRLF reply writer. ReadLine and
 * ReadSize each set a fresh read deadline, and ReadLine reuses one buffer that the returned view
 * points into.
 */
#include "libs/helpers/net_reader.h"

namespace helpers {

NetReader::NetReader(int size, net::Conn* c, std::chrono::steady_clock::duration t)
    : bufSize(size > 0 ? size_t(size) : 0), conn(c), timeout(t) {
  buf.reserve(bufSize);
}

NetReader NewNetReader(int bufSize, net::Conn* conn, std::chrono::steady_clock::duration timeout) {
  return NetReader(bufSize, conn, timeout);
}

commerr::Result<NetReader::Line> NetReader::ReadLine() {
  if (auto err = conn->SetReadDeadline(net::Clock::now() + timeout)) return commerr::Err(err);
  buf.clear();
  // One byte beyond the limit is taken: an LF there still makes the line too long, and
  // any other byte there is dropped.
  auto r = conn->ReadUntilLF(buf, bufSize + 1);
  if (!r) return commerr::Err(r.error());
  // A line fits when the LF was found with at most bufSize bytes before it.
  if (*r && buf.size() <= bufSize) {
    buf.pop_back();
    while (!buf.empty() && buf.back() == '\r') buf.pop_back();
    return Line{buf, false};
  }
  // Example, bufSize 4 and "abcdefgh\n": five bytes are read, "e" is cut off and "fgh\n" stays in
  // the connection for the next call.
  buf.resize(bufSize);
  return Line{buf, true};
}

commerr::Result<std::string> NetReader::ReadSize(size_t n) {
  if (auto err = conn->SetReadDeadline(net::Clock::now() + timeout)) return commerr::Err(err);
  std::string out(n, '\0');
  if (auto err = conn->ReadFull(out)) return commerr::Unexpected(err);
  return out;
}

void NetReader::Reset(net::Conn* c) {
  buf.clear();
  conn = c;
}

commerr::Error SendMsg(net::BufferedWriter& w, std::string_view text) {
  std::string line;
  // Text and CRLF are built in one buffer so they go out as a single write.
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  if (auto err = w.Write(line)) return commerr::Trace(err);
  if (auto err = w.Flush()) return commerr::Trace(err);
  return {};
}

}  // namespace helpers
