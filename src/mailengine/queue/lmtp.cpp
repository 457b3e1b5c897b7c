/*
 * Delivers one message to one recipient over LMTP. LmtpSend checks both addresses, dials the
 * target and hands the connection to a Session. It then runs greeting, LHLO, MAIL, RCPT, DATA, the
 * dot-stuffed message and QUIT through Session::cmd, which writes the text and reads one reply
 * through Session::read. The first error is returned as it is. The Session destructor closes the
 * connection on every return after the dial.
 */
#include "mailengine/queue/lmtp.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <vector>

#include "libs/helpers/utf8/utf8.h"
#include "libs/net/conn.h"
#include "libs/net/listener.h"

namespace mailengine::queue {

using commerr::Error;
using commerr::Result;

namespace {

// The length limit handed to ReadLine for each line of a reply.
constexpr size_t kReplyLineLimit = 4096;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code and its separator
};

class Session {
 public:
  Session(std::unique_ptr<net::Conn> conn, const LmtpLimits& limits)
      : conn_(std::move(conn)), limits_(limits) {}
  ~Session() { (void)conn_->Close(); }  // fails only when closed already

  // One reply, all its lines, within the limit.
  Result<Reply> read(std::chrono::milliseconds limit) {
    // One deadline covers all lines of a multi-line reply, not each line.
    if (auto e = conn_->SetDeadline(net::Clock::now() + limit)) return commerr::Err(e);
    Reply r;
    while (true) {
      auto line = conn_->ReadLine(kReplyLineLimit);
      if (!line) return commerr::Err(line.error());
      const std::string& l = *line;
      // A line needs three digits, then its end, a space or a hyphen: "250-8BITMIME" continues the
      // reply, "250 OK" or "250" ends it.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) ||
          !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return commerr::Err(commerr::New(fmt::format("lmtp: malformed reply: {}", l)));
      int code = std::stoi(l.substr(0, 3));
      // A code of 0 means no line has been read yet; later lines must repeat the first code.
      if (r.code && code != r.code)
        return commerr::Err(commerr::New("lmtp: reply lines with different codes"));
      r.code = code;
      // substr(4) drops the code and its separator: "250 OK" gives "OK", "250" gives "".
      r.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() <= 3 || l[3] == ' ') return r;
    }
  }

  // Sends a command (or data) and wants a reply of class want (2 or 3).
  Result<Reply> cmd(std::string_view text, int want, std::chrono::milliseconds limit,
                    std::string_view what) {
    // Empty text only reads, as for the server's greeting.
    if (!text.empty()) {
      if (auto e = conn_->SetDeadline(net::Clock::now() + limit)) return commerr::Err(e);
      if (auto e = conn_->Write(text)) return commerr::Err(e);
    }
    auto r = read(limit);
    if (!r) return r;
    // Only the class is checked: DATA's 354 gives 3, a 250 gives 2.
    if (r->code / 100 != want)
      return commerr::Err(commerr::New(fmt::format("lmtp: {} refused: {} {}", what, r->code,
                                                   r->lines.empty() ? "" : r->lines.back())));
    return r;
  }

 private:
  std::unique_ptr<net::Conn> conn_;
  LmtpLimits limits_;
};

// The message with every line that starts with "." doubled and a final CRLF, then ".".
std::string dotStuffed(const std::string& m) {
  std::string out;
  // Extra room for doubled dots and the terminator.
  out.reserve(m.size() + m.size() / 64 + 8);
  bool line_start = true;
  for (char ch : m) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  // The terminating "." must start its own line; an empty message gives only ".\r\n".
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

Error LmtpSend(const LmtpTarget& to, const std::string& sender, const std::string& rcpt,
               const std::string& message, const LmtpLimits& limits) {
  // A line break would end the command early, and a bracket would end the address inside "<>".
  for (const auto& a : {sender, rcpt})
    if (a.find_first_of("\r\n<>") != std::string::npos)
      return commerr::Trace(commerr::New("lmtp: address holds a line break or bracket"));
  auto conn = net::Dial(to.host, to.port, limits.connect);
  if (!conn) return commerr::Trace(conn.error());
  Session s(std::move(*conn), limits);
  const auto cmd = limits.command;
  if (auto r = s.cmd("", 2, cmd, "greeting"); !r) return r.error();
  auto lhlo = s.cmd(fmt::format("LHLO {}\r\n", to.lhlo), 2, cmd, "LHLO");
  if (!lhlo) return lhlo.error();
  bool eight_bit = false;
  for (const auto& l : lhlo->lines) {
    // The first word of each LHLO line, upper-cased so that "8bitmime" also matches.
    std::string word = l.substr(0, l.find(' '));
    word = helpers::utf8::AsciiUpper(word);
    if (word == "8BITMIME") eight_bit = true;
  }
  if (auto r = s.cmd(fmt::format("MAIL FROM:<{}>{}\r\n", sender, eight_bit ? " BODY=8BITMIME" : ""),
                     2, cmd, "MAIL");
      !r)
    return r.error();
  if (auto r = s.cmd(fmt::format("RCPT TO:<{}>\r\n", rcpt), 2, cmd, "RCPT"); !r) return r.error();
  if (auto r = s.cmd("DATA\r\n", 3, cmd, "DATA"); !r) return r.error();
  // The end-of-data reply gets the longer data_end limit instead of the command limit.
  if (auto r = s.cmd(dotStuffed(message), 2, limits.data_end, "message"); !r) return r.error();
  if (auto r = s.cmd("QUIT\r\n", 2, cmd, "QUIT"); !r) return r.error();
  return {};
}

}  // namespace mailengine::queue
