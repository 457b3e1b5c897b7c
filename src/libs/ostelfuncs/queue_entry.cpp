#include "libs/ostelfuncs/queue_entry.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>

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

}  // namespace

commerr::Result<std::string> QueueEntryHeader(const QueueEntryFields& f) {
  for (const std::string* v : {&f.IP, &f.Helo, &f.ServerName, &f.Sender, &f.ID, &f.Rcpt, &f.Date,
                               &f.SmartHost, &f.ModeratedSender}) {
    if (HasControl(*v)) return commerr::Unexpected(ErrQueueHeaderValue);
  }
  return fmt::format(
      "Received: from [{}] (helo={})\r\n\tby {} (Ostel mail server) with {}\r\n"
      "\t(envelope-from <{}>)\r\n\tid {}\r\n\tfor {}; {}\r\n"
      "X-Ostel-Smart-Host: {}\r\nX-Ostel-Moderated-Msg-Sender: {}\r\n",
      f.IP, f.Helo, f.ServerName, f.TLS ? "ESMTPS" : "ESMTP", f.Sender, f.ID, f.Rcpt, f.Date,
      f.SmartHost, f.ModeratedSender);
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
  // One record for every copy; each call gets its own argument map.
  auto message = std::make_shared<osteltypes::QueueMessage>(msg);

  for (const auto& rcpt : msg.Recipients) {
    auto server_name = settings->Srv->ServerName.Get(c);
    if (!server_name) return commerr::Trace(server_name.error());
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
    if (!cv->Queue) return commerr::Trace(osteltypes::ErrSmtpQueueNoQueue);
    auto r = cv->Queue->Do(c, "add_message_for_rcpt",
                           {{"rcpt", osteltypes::Text(rcpt)},
                            {"header", osteltypes::Bytes{std::move(*header)}},
                            {"message", osteltypes::Record<osteltypes::QueueMessage>(message)}});
    if (!r) return commerr::Trace(r.error());
  }
  return {};
}

}  // namespace ostelfuncs
