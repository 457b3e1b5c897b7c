#include "libs/ostelfuncs/queue_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string_view>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/registry_errors.h"
#include "libs/osteltypes/values.h"

namespace ostelfuncs {

const commerr::Error ErrQueueHeaderValue =
    commerr::New("queue header value holds a control character");

namespace {

bool HasControl(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// Destroys the message's reader-writer when AddToQueue ends, however it ends.
class DestroyOnExit {
 public:
  DestroyOnExit(const ctx::Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> rw)
      : c_(c), rw_(std::move(rw)) {}
  ~DestroyOnExit() {
    if (!rw_) return;
    if (commerr::Error err = rw_->Destroy()) journal::Debug(c_, commerr::Trace(err));
  }
  DestroyOnExit(const DestroyOnExit&) = delete;
  DestroyOnExit& operator=(const DestroyOnExit&) = delete;

 private:
  const ctx::Context& c_;
  std::shared_ptr<osteltypes::MessageReaderWriter> rw_;
};

// RFC 5322 2.1.1: a line holds at most 998 characters before its CRLF.
constexpr size_t kMaxLine = 998;
constexpr std::string_view kCutMark = "...";

// What is left of a line for a value once the line's own text takes used characters.
size_t Room(size_t used) { return used < kMaxLine ? kMaxLine - used : 0; }

// The bytes of the UTF-8 sequence at the start of s; 1 for a byte that starts none.
size_t SequenceAt(std::string_view s) {
  unsigned char lead = static_cast<unsigned char>(s.front());
  size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return std::min(n, s.size());
}

// Text a client wrote, for inside a comment (RFC 5322 3.2.2): "(", ")" and "\" become
// quoted pairs, so that the text can neither end the comment nor add clauses of its own
// to the trace field. What would pass room bytes is cut and "..." put in its place; a cut
// never splits a quoted pair or a UTF-8 sequence.
std::string CommentText(std::string_view s, size_t room) {
  std::string out;
  size_t fits = 0;  // bytes of out that leave room for the cut mark
  while (!s.empty()) {
    size_t n = SequenceAt(s);
    if (n == 1 && (s[0] == '(' || s[0] == ')' || s[0] == '\\')) out += '\\';
    out.append(s.substr(0, n));
    s.remove_prefix(n);
    if (out.size() + kCutMark.size() <= room) fits = out.size();
  }
  if (out.size() <= room) return out;
  if (room < kCutMark.size()) return "";
  out.resize(fits);
  out += kCutMark;
  return out;
}

// RFC 5322 3.2.3 atext, with the UTF-8 of internationalised addresses (RFC 6532 3.2).
bool AtomChar(unsigned char ch) {
  return std::isalnum(ch) || ch >= 0x80 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(ch)) != std::string_view::npos;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return false;
  for (unsigned char ch : s)
    if (ch != '.' && !AtomChar(ch)) return false;
  return true;
}

// The recipient as an address the trace field can carry: a local part that is no dot-atom
// is written as a quoted string (RFC 5321 4.1.2), '"' and "\" in it as quoted pairs.
std::string AddrSpec(std::string_view address) {
  size_t at = address.rfind('@');
  std::string_view local = address.substr(0, at);
  if (DotAtom(local)) return std::string(address);
  std::string out = "\"";
  for (char ch : local) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  if (at != std::string_view::npos) out.append(address.substr(at));
  return out;
}

}  // namespace

commerr::Result<std::string> QueueEntryHeader(const QueueEntryFields& f) {
  for (const std::string* v : {&f.IP, &f.Helo, &f.ServerName, &f.Sender, &f.ID, &f.Rcpt, &f.Date,
                               &f.SmartHost, &f.ModeratedSender}) {
    if (HasControl(*v)) return commerr::Unexpected(ErrQueueHeaderValue);
  }
  // RFC 5321 4.4: what the client wrote (its HELO name, its addresses) is kept where it
  // cannot pass for a clause of this server's own, and each line within the limit.
  std::string from = fmt::format("Received: from [{}] (helo=", f.IP);
  from += CommentText(f.Helo, Room(from.size() + 1));
  constexpr std::string_view kSenderOpen = "\t(envelope-from <", kSenderClose = ">)";
  std::string sender = CommentText(f.Sender, Room(kSenderOpen.size() + kSenderClose.size()));
  // The "for" clause may be left out (RFC 5321 4.4); a recipient too long for one line is.
  std::string rcpt = AddrSpec(f.Rcpt);
  std::string for_clause =
      rcpt.size() <= Room(f.Date.size() + 7) ? fmt::format("\r\n\tfor {}", rcpt) : std::string();
  return fmt::format(
      "{})\r\n\tby {} (Ostel mail server) with {}\r\n"
      "{}{}{}\r\n\tid {}{}; {}\r\n"
      "X-Ostel-Smart-Host: {}\r\nX-Ostel-Moderated-Msg-Sender: {}\r\n",
      from, f.ServerName, f.TLS ? "ESMTPS" : "ESMTP", kSenderOpen, sender, kSenderClose, f.ID,
      for_clause, f.Date, f.SmartHost, f.ModeratedSender);
}

std::string LocalRFC5322Date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off_min = tm.tm_gmtoff / 60;
  char sign = off_min < 0 ? '-' : '+';
  if (off_min < 0) off_min = -off_min;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off_min / 60, off_min % 60);
}

commerr::Error AddToQueue(const ctx::Context& c, const osteltypes::QueueMessage& msg,
                          const std::string& smart_host, const std::string& moderated_sender) {
  DestroyOnExit destroy(c, msg.ReaderWriter);
  if (msg.Recipients.empty()) return {};

  auto cv = ctx_funcs::GetCtxValues(c);
  auto settings = ctx_funcs::GetCtxParams(c);
  const std::string date = LocalRFC5322Date(std::chrono::system_clock::now());
  auto server_name = settings->Srv->ServerName.Get(c);
  if (!server_name) return commerr::Trace(server_name.error());
  osteltypes::RecordList<osteltypes::QueueCopy> copies;
  for (const auto& rcpt : msg.Recipients) {
    auto header = QueueEntryHeader({.IP = msg.IP,
                                    .Helo = msg.Helo,
                                    .ServerName = *server_name,
                                    .TLS = msg.TLS,
                                    .Sender = msg.SenderEmail,
                                    .ID = msg.ID,
                                    .Rcpt = rcpt,
                                    .Date = date,
                                    .SmartHost = smart_host,
                                    .ModeratedSender = moderated_sender});
    if (!header) return commerr::Trace(header.error());
    copies.push_back(std::make_shared<osteltypes::QueueCopy>(
        osteltypes::QueueCopy{.Rcpt = rcpt, .Header = std::move(*header)}));
  }
  if (!cv->Queue) return commerr::Trace(osteltypes::ErrSmtpQueueNoQueue);
  auto r = cv->Queue->Do(c, "add_message_for_rcpts",
                         {{"copies", std::move(copies)},
                          {"message", std::make_shared<osteltypes::QueueMessage>(msg)}});
  if (!r) return commerr::Trace(r.error());
  return {};
}

}  // namespace ostelfuncs
