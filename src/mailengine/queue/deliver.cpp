#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "logutils/logutils.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/queue/headers.h"
#include "mailengine/queue/lmtp.h"
#include "mailengine/queue/process_queue.h"
#include "mailengine/rules/incoming/incoming.h"
#include "notify/notify.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace mailengine::queue {

using commerr::Error;
using commerr::Trace;

namespace {

Error deliverLmtp(const ctx::Context& c, const osteltypes::DeliveryItem& item) {
  const auto& lmtp = *ctx_funcs::GetCtxParams(c)->LMTP;
  auto host = lmtp.Host.Get(c);
  if (!host) return Trace(host.error());
  auto port = lmtp.Port.Get(c);
  if (!port) return Trace(port.error());
  auto name = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  if (!name) return Trace(name.error());
  OutboundPlace place(c);
  if (!place.held()) return Trace(c.Err());
  if (auto e = LmtpSend({*host, static_cast<int>(*port), *name}, item.Sender, item.Rcpt, item.Body)) {
    journal::Debug(c, e);
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} local deliver FAIL", item.Rcpt));
    return errobjs::ErrQueueDeliveryFailed;
  }
  logutils::QueueMessageInfo(item.MID, fmt::format("=> {} local deliver OK", item.Rcpt));
  return {};
}

notify::Notification noticeOf(const osteltypes::DeliveryItem& item) {
  return {item.MID, item.Sender, item.Rcpt};
}

Error deliverMbox(const ctx::Context& c, osteltypes::DeliveryItem& item, mbox::MBox& box,
                  bool calendar) {
  const std::string& rcpt = item.Rcpt;
  // An entry that no runner held before has no earlier try to look for: its first delivery
  // is spared the round trip to the mailbox.
  if (!item.QId.empty() && !calendar && !item.NeverHeld) {
    // A try that stored the copy and ended before settling its entry (the process was
    // killed): the entry is settled now, without a second copy, a quota check that would
    // count the first, or a second run of the rules.
    auto stored = box.Delivered(c, item.QId, rcpt);
    if (!stored) return Trace(stored.error());
    if (*stored) {
      journal::Debug(c, fmt::format("queue entry {} was stored by an earlier try", item.QId));
      logutils::QueueMessageInfo(item.MID, fmt::format("=> {} local deliver OK", rcpt));
      item.Marked = true;
      return {};
    }
  }
  // A storage that can reads the usage and both rule lists here at once, for this delivery
  // only. The calendar sender keeps no mail: it has no quota or rules to ask about.
  if (!calendar)
    if (auto e = box.PrefetchDeliveryLookups(c)) return Trace(e);
  auto level = calendar ? commerr::Result<mbox::QuotaLevel>(mbox::QuotaLevel{})
                        : box.IsQuotaThresholdReached(c);
  if (!level) return Trace(level.error());
  if (level->reached) {
    logutils::QueueMessageInfo(
        item.MID, "** local deliver WARN. Destination malibox quota threshold reached.");
    if (auto e = notify::DeliveryYourMboxQuotaThreshold(c, noticeOf(item), level->percent))
      journal::Debug(c, e);
  }
  // The same reading of quota and usage tells whether the mailbox is full.
  if (level->exceeded) {
    logutils::QueueMessageInfo(item.MID,
                               fmt::format("=> {} local deliver FAIL. Quota exceeded.", rcpt));
    if (auto e = notify::DeliveryMboxFull(c, noticeOf(item))) journal::Debug(c, e);
    return errobjs::ErrQueueQuotaExceeded;
  }
  osteltypes::DeliveryState state;
  auto [reply, body] = CheckAndDeleteReplyHeader(std::move(item.Body));
  item.Body = std::move(body);
  if (!calendar && !reply) {
    // The domain as the storage registry writes it, found whatever its case, as the
    // mailbox itself was: settings written before domains were lower-cased keep capitals.
    auto storage = plugins::actions::mailstorage::GetStorageByDomain(
        c, rcpt.substr(rcpt.find('@') + 1));
    if (!storage) return Trace(storage.error());
    auto global = rules::GlobalRulesProcess(c, storage->MailDomain, item, &box);
    if (!global) return Trace(global.error());
    auto user = rules::Process(c, box, item, std::move(*global));
    if (!user) return Trace(user.error());
    state = std::move(*user);
  }
  if (auto e = box.Deliver(c, item, state, calendar, &item.Marked)) {
    journal::Debug(c, e);
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} local deliver FAIL", rcpt));
    return errobjs::ErrQueueDeliveryFailed;
  }
  if (state.Store) {
    logutils::QueueMessageInfo(item.MID, calendar ? fmt::format("=> {} receive calendar event reply OK", rcpt)
                                              : fmt::format("=> {} local deliver OK", rcpt));
    return {};
  }
  if (state.Redirected) {
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} message redirected by rule", rcpt));
    return {};
  }
  logutils::QueueMessageInfo(item.MID, fmt::format("=> {} message rejected by rule", rcpt));
  return errobjs::ErrQueueRejectedByRule;
}

// The mailbox a queue runner delivered into last, kept open for its next copies to the same
// user: a run of mail for one mailbox opens it once instead of once per copy. It belongs
// to the runner's thread, as an MBox belongs to one task, and is kept only briefly, so
// that a mailbox moved or removed meanwhile is opened afresh soon.
class KeptMailbox {
 public:
  using Box = std::unique_ptr<mbox::MBox>;
  static constexpr auto kKeepFor = std::chrono::seconds(2);

  commerr::Result<Box> Take(const ctx::Context& c, const std::string& user) {
    if (box_ && user_ == user && Clock::now() - opened_ < kKeepFor) return std::move(box_);
    Close(c);
    auto box = mbox::MBox::New(c, user);
    if (!box) return commerr::Err(box.error());
    opened_ = Clock::now();
    return box;
  }

  // A mailbox whose delivery failed is closed: the next copy starts from a fresh one.
  void Keep(const ctx::Context& c, const std::string& user, Box box, bool ok) {
    if (!ok) {
      box->Close(c);
      return;
    }
    user_ = user;
    box_ = std::move(box);
  }

  void Close(const ctx::Context& c) {
    if (box_) box_->Close(c);
    box_.reset();
    user_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  Box box_;
  std::string user_;
  Clock::time_point opened_;
};

KeptMailbox& keptMailbox() {
  thread_local KeptMailbox kept;
  return kept;
}

}  // namespace

Error DeliverMsg(const ctx::Context& c, osteltypes::DeliveryItem& item, const std::string& user,
                 bool calendar) {
  auto use_lmtp = ctx_funcs::GetCtxParams(c)->LMTP->Delivery.Get(c);
  if (!use_lmtp) return Trace(use_lmtp.error());
  if (*use_lmtp) return deliverLmtp(c, item);
  auto box = keptMailbox().Take(c, user);
  if (!box) return Trace(box.error());
  Error e = deliverMbox(c, item, **box, calendar);
  (*box)->ForgetDeliveryLookups();
  keptMailbox().Keep(c, user, std::move(*box), !e);
  return e;
}

void CloseKeptMailbox(const ctx::Context& c) { keptMailbox().Close(c); }

}  // namespace mailengine::queue
