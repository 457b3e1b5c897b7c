// The SMTP session's own readers on arbitrary bytes. Byte 0 picks the check: the message
// reader after DATA (over a real socket pair, against a plain model of the end marker,
// dot removal, line ends, private header fields and the size limit), the SASL Base64
// decoder (against OpenSSL's encoder), or the log form of a command line.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "libs/net/conn.h"
#include "mailengine/smtp/command.h"

using namespace mailengine::smtp;

namespace {

const int64_t kLimits[] = {0, 1, 7, 64, 1 << 20};

struct Model {
  DataEnd end = DataEnd::kReadError;
  std::string stored;
};

std::string Lower(std::string s) {
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Model ModelRead(const std::string& in, int64_t limit) {
  Model m;
  size_t pos = 0;
  int64_t size = 0;
  bool after_crlf = true, header = true, dropping = false;
  for (;;) {
    size_t lf = in.find('\n', pos);
    size_t before = (lf == std::string::npos ? in.size() : lf) - pos;
    if (before >= 4096) {
      m.end = DataEnd::kLineTooLong;
      return m;
    }
    if (lf == std::string::npos) return m;  // the stream ends inside a line
    std::string raw = in.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (after_crlf && raw == ".\r\n") {
      m.end = DataEnd::kComplete;
      return m;
    }
    after_crlf = raw.size() >= 2 && raw[raw.size() - 2] == '\r';
    std::string line = raw.substr(0, raw.size() - 1);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    size += int64_t(line.size()) + 2;
    if (size > limit) {
      m.end = DataEnd::kTooLarge;
      return m;
    }
    if (header) {
      if (line.empty()) {
        header = dropping = false;
      } else if (line[0] != ' ' && line[0] != '\t') {
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
          name.pop_back();
        name = Lower(name);
        dropping = name.rfind("x-ostel-", 0) == 0 || name == "x-blacklisted-at";
      }
      if (dropping) continue;
    }
    m.stored += line + "\r\n";
  }
}

void CheckReader(const std::string& input, int64_t limit, size_t chunk) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  auto conn = std::make_unique<net::Conn>(fds[0]);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::string stored;
  bool small_piece = false;
  DataOutcome out = ReadMessageData(*conn, limit, chunk, std::chrono::seconds(30),
                                    [&](const std::string& piece) {
                                      // Only the last piece may be smaller than a chunk.
                                      if (small_piece) __builtin_trap();
                                      small_piece = piece.size() < chunk;
                                      stored += piece;
                                      return commerr::Error();
                                    });
  conn.reset();
  writer.join();
  ::close(fds[1]);
  Model m = ModelRead(input, limit);
  if (out.end != m.end) __builtin_trap();
  if (out.end == DataEnd::kComplete && stored != m.stored) __builtin_trap();
}

void CheckBase64(const std::string& text) {
  auto got = DecodeSaslBase64(text);
  if (!got) return;
  // What decodes must be the encoding of the result, in the alphabet it was written in.
  std::string enc(4 * ((got->size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                          reinterpret_cast<const unsigned char*>(got->data()), int(got->size()));
  enc.resize(size_t(n));
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.pop_back();
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f") == std::string::npos
                       ? trimmed.size()
                       : trimmed.find_first_not_of(" \t\r\n\v\f"));
  for (char& ch : trimmed) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  // The last character may carry unused bits that the encoder writes as zero.
  if (enc.size() != trimmed.size()) __builtin_trap();
  size_t same = 0;
  while (same < enc.size() && enc[same] == trimmed[same]) ++same;
  if (enc.size() - same > 3) __builtin_trap();
}

void CheckLogLine(const std::string& line) {
  std::string_view shown = LoggableLine(line);
  if (std::string_view(line).substr(0, shown.size()) != shown) __builtin_trap();
  // An AUTH line keeps nothing after the first blank that follows its mechanism name.
  size_t first = line.find_first_not_of(" \t\r\n\v\f");
  if (first != std::string::npos && line.size() - first >= 4 &&
      Lower(line.substr(first, 4)) == "auth") {
    std::string_view rest = std::string_view(shown).substr(first + 4);
    size_t mech = rest.find_first_not_of(" \t\r\n\v\f");
    if (mech != std::string_view::npos &&
        rest.substr(mech).find_first_of(" \t\r\n\v\f") != std::string_view::npos)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckReader(input, kLimits[(data[0] / 3) % 5], (data[0] / 15) % 2 ? 8192 : 5);
      break;
    case 1:
      CheckBase64(input);
      break;
    default:
      CheckLogLine(input);
  }
  return 0;
}
