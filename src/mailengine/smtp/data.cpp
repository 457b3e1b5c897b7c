// DATA: the message into a temporary store, then one queue entry per recipient.
#include <fmt/format.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/queue/process_queue.h"
#include "mailengine/rules/address_rules/address_rules.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/smtp/checks.h"
#include "mailengine/smtp/command.h"
#include "mailengine/smtp/session.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "util/queue_message.h"

namespace mailengine::smtp {

using commerr::Error;

namespace {

// The reader hands the temporary store pieces of at least this many bytes.
constexpr size_t kChunk = 8192;

std::string Joined(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

std::string DomainOf(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) return {};
  size_t end = address.find('@', at + 1);
  return helpers::utf8::ToLower(address.substr(at + 1, end == std::string::npos ? end : end - at - 1));
}

// Destroys the temporary store on every way out of DATA unless it was handed on.
struct StoreGuard {
  const ctx::Context& c;
  std::shared_ptr<osteltypes::MessageReaderWriter> store;
  // A failure to destroy the store can only be logged, since a destructor returns nothing.
  ~StoreGuard() {
    if (store)
      if (Error e = store->Destroy()) journal::Debug(c, commerr::Trace(e));
  }
};

// The reply of a refused or failed sender policy; the session ends after it.
void AnswerSenderPolicy(const ctx::Context& c, Session& s, const Error& e) {
  // Maps each sender-policy refusal to its reply. The empty sender, DNSBL, unowned-address and
  // missing-authentication cases are also logged at info level.
  if (commerr::Is(e, ErrValidateEmptyEmail)) {
    s.Info(fmt::format("Empty sender address not allowed. IP({}) HELO({}) FROM({})", s.sender_ip(),
                       s.helo_host(), s.sender()));
    s.Reply("510 Empty sender address not allowed");
  } else if (commerr::Is(e, ErrValidateEmailInvalid)) {
    s.Reply("510 Bad sender address");
  } else if (commerr::Is(e, ErrValidateIPDnsBlacklisted)) {
    std::string zones = Joined(s.dns_blacklisted());
    s.Info(fmt::format("Sender IP({}) listed in DNSBL: {}", s.sender_ip(), zones));
    s.Reply("550 Your IP listed in DNSBL: " + zones);
  } else if (commerr::Is(e, ErrValidateBlacklisted)) {
    s.Reply("521 Server does not accept mail");
  } else if (commerr::Is(e, ErrValidateEmailNotOwnedByUser)) {
    s.Info(
        fmt::format("An attempt to send from email ({}) not ownded by user ({}). IP({}) HELO({})",
                    s.sender(), s.auth_id(), s.sender_ip(), s.helo_host()));
    s.Reply(fmt::format("550 You ({}) can't send from {}", s.auth_id(), s.sender()));
  } else if (commerr::Is(e, ErrValidateAuthRequired)) {
    s.Info(fmt::format("An attempt to send from email ({}) without authentication. IP({}) HELO({})",
                       s.sender(), s.sender_ip(), s.helo_host()));
    s.Reply("550 Authentication required");
  } else if (commerr::Is(e, ErrValidateSpfFailed)) {
    s.Reply("550 SPF failed");
  } else {
    // Among the remaining outcomes, greylisting is the one not logged; all of them get the same
    // temporary 421.
    if (!commerr::Is(e, ErrValidateGreylisted)) journal::Debug(c, e);
    s.Reply("421 Temporary error. Try again later");
  }
}

// Receives the message into store. False when the session must end (the reply, if any,
// already sent).
bool Receive(const ctx::Context& c, Session& s, osteltypes::MessageReaderWriter& store,
             int64_t limit, const std::string& to) {
  DataOutcome out =
      ReadMessageData(s.conn(), limit, kChunk, kLineTimeout, [&](const std::string& b) {
        // Each piece is synced after it is written, and a failed write or sync ends reading with
        // kWriteError.
        auto w = store.Write(b.data(), b.size());
        return w ? store.Sync() : w.error();
      });
  switch (out.end) {
    case DataEnd::kComplete:
      return true;
    case DataEnd::kLineTooLong:
      s.Info("Abnormally large amount of data. " + s.Trail(to));
      s.Reply("500 line too big");
      break;
    case DataEnd::kTooLarge:
      s.Info("Message size limit exceeded. " + s.Trail(to));
      s.Reply("523 Message size limit exceeded.");
      break;
    // A failed write, or a connection that closed or broke, gets no reply; the session just ends.
    case DataEnd::kWriteError:
      s.Warn("Unexpected error while write message data");
      journal::Debug(c, out.err);
      break;
    case DataEnd::kReadError:
      if (net::IsTimeout(out.err)) {
        s.Reply("421 Error: timeout exceeded");
      } else if (net::IsEOF(out.err) || net::IsClosed(out.err)) {
        s.Warn("Connection closed while receiving message data");
      } else {
        journal::Debug(c, out.err);
        s.Warn("Unexpected error while receiving message data");
      }
      break;
  }
  return false;
}

}  // namespace

// Runs the transaction in this order: address rules, sender policy, receiving into a temporary
// store, the milter scan, building the queue message, an in-memory view for the outgoing rules,
// then queueing and the 250 reply. Each refusal or failure before queueing is answered and ends
// the session, except the errors returned traced, which send no reply.
Error Session::CmdData(const ctx::Context& c, const std::string&) {
  // An error from the address rules ends the session with a temporary 451.
  if (Error e = rules::address_rules::GlobalRulesProcess(c, sender_, recipients_)) {
    journal::Debug(c, e);
    Reply("451 Service is currently unavailable. Please try again later");
    return ErrQuit;
  }
  // Any sender-policy result other than ErrValidateOK is answered by AnswerSenderPolicy and ends
  // the session.
  if (Error e = Validator{}.DataSender(c, *this); !commerr::Is(e, ErrValidateOK)) {
    AnswerSenderPolicy(c, *this, e);
    return ErrQuit;
  }
  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return commerr::Trace(osteltypes::ErrNoOpenQueue);
  auto temp = queue->GetTempReaderWriter(c);
  if (!temp) return commerr::Trace(temp.error());
  // Until the store is handed to the queue, every return destroys the temporary store.
  StoreGuard guard{c, *temp};
  Reply("354 Enter mail, end with \".\" on a line by itself");
  std::string to = Joined(recipients_.Get());
  auto limit = ctx_funcs::GetCtxParams(c)->Srv->MsgSizeLimitBytes(c);
  if (!limit) return commerr::Trace(limit.error());
  if (!Receive(c, *this, *guard.store, *limit, to)) return ErrQuit;

  std::vector<std::string> rcpts = recipients_.Get();
  // The scan may swap guard.store for a replacement, which the guard then holds.
  Error scanned = MilterScan(c, guard.store, sender_, rcpts);
  if (commerr::Is(scanned, ErrValidateMilterScanDiscard)) {
    Info("Antivirus/antispam discard message: " + Trail(to));
    Reply("554 Can't accept message.");
    return ErrQuit;
  }
  if (!commerr::Is(scanned, ErrValidateOK)) {
    journal::Debug(c, scanned);
    Reply("421 Temporary error. Try again later");
    return ErrQuit;
  }
  auto made = util::NewQueueMessage(c, guard.store, sender_ip_, helo_host_, sender_, tls_,
                                    recipients_, dns_blacklisted_);
  if (!made) {
    journal::Debug(c, made.error());
    Reply("421 Temporary error. Try again later");
    return ErrQuit;
  }
  osteltypes::QueueMessage msg = std::move(*made);
  // Every later failure is answered 451 with the queue message ID and ends the session.
  auto unavailable = [&](const Error& e) {
    if (e) journal::Debug(c, e);
    Reply("451 Service is currently unavailable. Please try again later. " + msg.ID);
    return ErrQuit;
  };
  // The whole message is copied into memory for the view, and the store is rewound to its start
  // before it is queued.
  auto bytes = guard.store->ReadAll();
  if (!bytes) return unavailable(bytes.error());
  if (auto sk = guard.store->Seek(0, osteltypes::kSeekStart); !sk) return unavailable(sk.error());
  auto view = plugins::actions::smtpqueue::GetAsImapMessage(
      c, helpers::NewBytesReaderWriter(c, std::move(*bytes)));
  if (!view) return unavailable(view.error());
  struct ViewCloser {
    std::shared_ptr<osteltypes::ImapMessage> v;
    ~ViewCloser() { (void)v->Close(); }  // a view of bytes in memory: nothing to fail
  } view_closer{*view};

  rules::outgoing_rules::ModeratedMsg release;
  auto trusted = Trusted(c);
  if (!trusted) return commerr::Trace(trusted.error());
  // A moderated message is looked up only when the session is trusted and the message has a
  // header; otherwise release stays default-constructed.
  if (auto header = (*view)->GetHeader(); *trusted && header) {
    auto r = rules::outgoing_rules::TryGetModeratedMsgSender(c, *header, sender_);
    if (!r) return commerr::Trace(r.error());
    release = *r;
  }
  std::string domain = DomainOf(sender_);
  auto read = LocalDomains(c);
  if (!read) return unavailable(read.error());
  const std::vector<std::string>* locals = *read;
  auto is_local = [&](const std::string& d) {
    return std::find(locals->begin(), locals->end(), d) != locals->end();
  };
  // Outgoing rules run only for a sender in a local domain. For other senders, rules keeps its
  // defaults apart from the moderated sender value.
  bool local_sender = is_local(domain);
  rules::outgoing_rules::RulesOutcome rules;
  rules.moderatedMsgSenderHeaderValue = release.sender;
  if (local_sender) {
    // The sender's mailbox must open; if it does not, the message is answered 451 before any rule
    // runs.
    auto mbox = mbox::MBox::New(c, sender_);
    if (!mbox) return unavailable(mbox.error());
    (*mbox)->Close(c);
    auto r =
        rules::outgoing_rules::GlobalRulesProcess(c, sid_, domain, msg, **view, release.sender);
    if (!r) return unavailable(r.error());
    rules = std::move(*r);
  }
  auto sent_to = [&] { return Joined(msg.Recipients); };
  // The auto-reply is queued after the message: queued before it, a message that then
  // failed would be answered 451 and the retry would make the reply go out twice.
  StoreGuard reply_guard{c, rules.response ? rules.response->ReaderWriter : nullptr};
  // Until this runs, reply_guard destroys any response store the rules built.
  auto queue_reply = [&]() -> Error {
    if (!rules.response) return {};
    reply_guard.store.reset();  // AddToQueue destroys it
    Error e = ostelfuncs::AddToQueue(c, *rules.response, "", "");
    if (e)
      Info(fmt::format("Add response message to queue failed with error: {}. {}", e.Text(),
                       Trail(sent_to())));
    return e;
  };
  // A discarded message is still answered 250 once any auto-reply is queued; only a failure to
  // queue the reply turns the answer into 451.
  if (rules.discard) {
    // Nothing else of the message is stored, so the client may still be told to try again.
    if (Error e = queue_reply()) return unavailable(e);
    Info(fmt::format(
        "Message discarded by outgoing rules. Message ID: {}, From: {}, Helo: {}, IP: {}, To: {}",
        msg.ID, sender_, helo_host_, sender_ip_, sent_to()));
  } else {
    // The queue takes the store over from here and destroys it on every way out.
    guard.store.reset();
    if (Error e = ostelfuncs::AddToQueue(c, msg, rules.smarthost,
                                          rules.moderatedMsgSenderHeaderValue)) {
      Info(fmt::format("Add message to queue failed with error: {}. {}", e.Text(), Trail(sent_to())));
      return unavailable(e);
    }
    // From here on the copies are durable and the answer is 250 whatever fails: a 4xx
    // would make the client send the message again, and it would go out twice.
    if (Error e = queue_reply()) journal::Debug(c, e);
    // A nonzero release id is passed to DeleteModeratedMsgSender once the message is queued, and a
    // failure there is only logged.
    if (release.id != 0) {
      if (Error e = rules::outgoing_rules::DeleteModeratedMsgSender(c, release.id))
        journal::Debug(c, e);
    }
    mailengine::queue::NotifyQueued();
    Info(fmt::format("Message queued. Message ID: {}, From: {}, Helo: {}, IP: {}, To: {}", msg.ID,
                     sender_, helo_host_, sender_ip_, sent_to()));
    if (local_sender) {
      int64_t internal = 0, external = 0;
      for (const auto& r : msg.Recipients) (is_local(DomainOf(r)) ? internal : external)++;
      if (Error e = plugins::actions::mailstorage::IncDailySentMsgCount(c, domain, sender_,
                                                                        internal, external))
        journal::Debug(c, e);
    }
  }
  Reply("250 Mail queued with id: " + msg.ID);
  // Clears the transaction and the syntax error count, so the client may send another message in
  // the same session.
  ResetTransaction();
  syntax_errors_ = 0;
  return ErrContinue;
}

}  // namespace mailengine::smtp
