/*
 * Builds short plain-text notices about delivery problems and puts them into the open mail queue.
 * The four sender notices share toSender, which skips senders that never get notices, builds a
 * message to the failed message's sender and hands it to add2queue. The quota notice goes to the
 * recipient instead, from the delivery daemon of the recipient's domain. makeQueued writes the
 * message into a temporary store of the queue and turns it into a queue record. A built notice is
 * queued only when its sender is local or notices to external users are allowed.
 */
#include "notify/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/string_set.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "logutils/logutils.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "util/own_senders.h"
#include "util/queue_message.h"

namespace notify {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;

namespace {

const Error ErrEmptySender = commerr::New("empty sender");
const Error ErrInvalidSender = commerr::New("invalid sender");
const Error ErrEmptyRcpt = commerr::New("empty rcpt");
const Error ErrInvalidRcpt = commerr::New("invalid rcpt");

// Also true for an empty string, so an empty sender or recipient counts as blank.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch); });
}

// Everything after the first '@', or empty when there is none.
std::string domainOf(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// An empty domain gives an empty address, which then becomes an empty envelope sender.
std::string daemonAddress(const std::string& domain) {
  return domain.empty() ? std::string() : "delivery-daemon@" + domain;
}

// The local domain equal to d without regard to case, as the registry spells it.
std::string localDomainLike(const std::vector<std::string>& locals, const std::string& d) {
  // Returns empty for an empty d or when nothing matches. "Corp.Example" finds a registered
  // "corp.example" and returns that spelling.
  for (const auto& l : locals)
    if (!d.empty() && helpers::utf8::AsciiLower(l) == helpers::utf8::AsciiLower(d)) return l;
  return {};
}

// A built notice on its way into the queue.
struct Built {
  // The queue record with its temporary store; add2queue either queues it or destroys the store.
  osteltypes::QueueMessage msg;
};

// The message bytes in a fresh temporary store of the open queue, then the queue record.
Result<Built> makeQueued(const ctx::Context& c, const std::string& header_from,
                         const std::string& header_to, const std::string& subject,
                         const std::string& body, const std::string& envelope_from,
                         const std::string& envelope_to) {
  // The server name and the open queue are checked before any store is made, so these early errors
  // leave nothing to clean up.
  auto server = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  if (!server) return Err(server.error());
  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return Err(osteltypes::ErrNoOpenQueue);
  auto rw = queue->GetTempReaderWriter(c);
  if (!rw) return Err(rw.error());
  std::string bytes = helpers::NewSimpleMessage(header_from, header_to, subject, body,
                                                std::chrono::system_clock::now());
  // Destroys the temporary store before passing the error on; a failure to destroy is only logged
  // at debug.
  auto fail = [&](Error e) -> Result<Built> {
    if (Error gone = (*rw)->Destroy()) journal::Debug(c, Trace(gone));
    return Err(std::move(e));
  };
  auto wrote = (*rw)->Write(bytes.data(), bytes.size());
  if (!wrote) return fail(wrote.error());
  // The bytes are synced before the queue record is made from the store.
  if (auto e = (*rw)->Sync()) return fail(e);
  helpers::StringSet rcpts;
  rcpts.Add(envelope_to);
  auto qm = util::NewQueueMessage(c, *rw, "127.0.0.1", *server, envelope_from, false, rcpts, {});
  if (!qm) return fail(qm.error());
  return Built{std::move(*qm)};
}

// A notice to the failed message's sender.
Result<Built> buildMsg(const ctx::Context& c, const Notification& n, const std::string& subject,
                       const std::string& body) {
  if (blank(n.sender)) return Err(ErrEmptySender);
  if (n.sender.find('@') == std::string::npos) return Err(ErrInvalidSender);
  auto locals = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!locals) return Err(locals.error());
  std::string dom = localDomainLike(*locals, domainOf(n.sender));
  if (dom.empty()) dom = localDomainLike(*locals, domainOf(n.rcpt));
  return makeQueued(c, n.sender, n.rcpt, subject, body, daemonAddress(dom), n.sender);
}

// A notice to the failed message's recipient, from the daemon of the recipient's domain.
Result<Built> buildMsgRealAddresses(const ctx::Context& c, Notification& n,
                                    const std::string& subject, const std::string& body) {
  // A blank recipient or one without '@' is refused before any lookup.
  if (blank(n.rcpt)) return Err(ErrEmptyRcpt);
  if (n.rcpt.find('@') == std::string::npos) return Err(ErrInvalidRcpt);
  auto locals = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!locals) return Err(locals.error());
  // Rewrites n.sender to the daemon address of the recipient's local domain, or to empty when that
  // domain is not local. The caller then checks locality on this rewritten sender.
  n.sender = daemonAddress(localDomainLike(*locals, domainOf(n.rcpt)));
  return makeQueued(c, n.sender, n.rcpt, subject, body, n.sender, n.rcpt);
}

// Queues the notice when the record's sender is local or notices may leave the system;
// otherwise drops it silently (false).
Result<bool> add2queue(const ctx::Context& c, Built b, const std::string& sender) {
  // Destroys the store. With an empty error the notice is dropped and the result is false rather
  // than an error.
  auto drop = [&](Error e) -> Result<bool> {
    if (b.msg.ReaderWriter)
      if (Error gone = b.msg.ReaderWriter->Destroy()) journal::Debug(c, Trace(gone));
    if (!e) return false;
    return Err(std::move(e));
  };
  auto external = ctx_funcs::GetCtxParams(c)->Reports->AllowNotifyExternalUsers.Get(c);
  if (!external) return drop(external.error());
  auto local = plugins::actions::mailstorage::MboxIsLocal(c, sender);
  if (!local) return drop(local.error());
  // For example, an external sender gets no notice while notices to external users are off.
  if (!*local && !*external) return drop({});
  if (auto e = ostelfuncs::AddToQueue(c, b.msg, "", "")) return Err(e);
  return true;
}

// Whether the sender of the failed message is one that never gets notices.
Result<bool> silentSender(const ctx::Context& c, const std::string& sender) {
  // Calendar senders, delivery daemons, the internal sender (compared lower-cased) and migration
  // virtual senders stay silent; only the calendar check can fail.
  auto cal = util::IsCalendarSender(c, sender);
  if (!cal) return Err(cal.error());
  return *cal || util::IsDeliveryDaemon(c, sender) ||
         helpers::utf8::AsciiLower(sender) == util::kInternalSender ||
         IsMigrationVirtualSender(c, sender);
}

// The common road of the four notices to senders.
Error toSender(const ctx::Context& c, const Notification& n, const std::string& subject,
               const std::string& body, std::string_view log_name) {
  auto silent = silentSender(c, n.sender);
  if (!silent) return Trace(silent.error());
  // A silent sender is not an error: nothing is built or queued.
  if (*silent) return {};
  auto b = buildMsg(c, n, subject, body);
  if (!b) return Trace(b.error());
  auto queued = add2queue(c, std::move(*b), n.sender);
  if (!queued) return Trace(queued.error());
  // The log entry is written only when the notice was queued and debug logging is on.
  if (*queued && journal::DebugEnabled(c))
    logutils::QueueMessageInfo(n.id,
                               fmt::format("queued {} notify to sender: {}", log_name, n.sender));
  return {};
}

}  // namespace

// False when migration is off or the address has no '@'. Otherwise it is true when the part after
// the first '@' is a virtual domain known to migration.
bool IsMigrationVirtualSender(const ctx::Context& c, const std::string& address) {
  if (!migration::Enabled(c)) return false;
  auto at = address.find('@');
  if (at == std::string::npos) return false;
  return migration::DomByVirtual(c, address.substr(at + 1)).has_value();
}

// The notification is taken by value, as in the other notices; its message identifier, sender and
// recipient go into the body.
Error DeliveryMboxFull(const ctx::Context& c, Notification n) {
  return toSender(c, n, "Ошибка доставки письма. Ящик получателя полон.",
                  fmt::format("Письмо не было доставлено по причине превышения квоты почтового "
                              "ящика получателя.\nID письма: {}\nОтправитель: {}\nПолучатель: {}\n",
                              n.id, n.sender, n.rcpt),
                  "mbox_full");
}

Error DeliveryRemoteSrvFail(const ctx::Context& c, Notification n, const std::string& server,
                            const std::string& reply) {
  return toSender(c, n, "Ошибка доставки письма. Ошибка сервера получателя.",
                  fmt::format("Письмо не было принято сервером получателя.\nID письма: {}\n"
                              "Отправитель: {}\nПолучатель: {}\nСервер получателя: {}\n"
                              "Сообщение сервера получателя: {}\n",
                              n.id, n.sender, n.rcpt, server, reply),
                  "remote_server_fail");
}

Error DeliveryRetryExceeded(const ctx::Context& c, Notification n) {
  return toSender(c, n, "Ошибка доставки письма. Исчерпан лимит попыток доставки.",
                  fmt::format("Было предпринято несколько попыток доставки письма. Лимит "
                              "количества попыток исчерпан.\nID письма: {}\nОтправитель: {}\n"
                              "Получатель: {}\n",
                              n.id, n.sender, n.rcpt),
                  "retry_exceeded");
}

Error DeliveryRetryThreshold(const ctx::Context& c, Notification n) {
  return toSender(c, n, "Ошибка доставки письма.",
                  fmt::format("Было предпринято несколько попыток доставки письма. Почтовый "
                              "сервер будет продолжать\nпопытки доставки.\n\nID письма: {}\n"
                              "Отправитель: {}\nПолучатель: {}\n",
                              n.id, n.sender, n.rcpt),
                  "retry_threshold");
}

// Checks the recipient against calendar senders, and the sender against delivery daemons and
// migration virtual senders. It then notifies the recipient, with the percentage in both subject
// and body; percent 85 gives a subject ending in "85%".
Error DeliveryYourMboxQuotaThreshold(const ctx::Context& c, Notification n, int64_t percent) {
  auto cal = util::IsCalendarSender(c, n.rcpt);
  if (!cal) return Trace(cal.error());
  if (*cal || util::IsDeliveryDaemon(c, n.sender) || IsMigrationVirtualSender(c, n.sender))
    return {};
  auto b = buildMsgRealAddresses(c, n, fmt::format("Ящик заполнен на {}%", percent),
                                 fmt::format("Ваш почтовый ящик заполнен на {}%.", percent));
  if (!b) return Trace(b.error());
  // n.sender holds the daemon address here, as set by buildMsgRealAddresses.
  auto queued = add2queue(c, std::move(*b), n.sender);
  if (!queued) return Trace(queued.error());
  if (*queued && journal::DebugEnabled(c))
    logutils::QueueMessageInfo(n.id,
                               fmt::format("queued your_mbox_full notify to rcpt: {}", n.rcpt));
  return {};
}

}  // namespace notify
