// The queue pass that the queue tick starts, and the delivery of one queued copy.
//
// A pass takes every entry the open queue store hands out, handles each in a worker task
// (runners start while entries wait, up to a bound, and end when idle; at most
// QueueConcurrentJobs of them talk to other servers at once; a store shared by several
// nodes has a lower bound per node) and settles it: delivered or refused
// for good (the duplicate record is written and the entry deleted), a duplicate (deleted), not yet
// due (left alone) or failed for now (the retry counter grows; the schedule's end drops the
// entry with a notice to the sender). One pass runs at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace mailengine::queue {

// Handles the entries of the open queue store. Returns at once, without error, when an
// earlier pass still runs. Fails only when the store cannot list its entries or a setting
// of the pass cannot be read; each entry's failure is settled and logged inside.
// Copies queued while the pass runs (NotifyQueued) are handled by the same pass: it lists
// the store again before it ends, skipping the entries it has had in hand.
commerr::Error ProcessQueue(const ctx::Context& c);

// QueueConcurrentJobs when it is 0 or negative.
inline constexpr int64_t kDefaultJobs = 4;

// One of the places for deliveries to another server (LMTP, a remote MX or smart host):
// QueueConcurrentJobs of them (kDefaultJobs when 0), so that a pass keeps at most that many
// conversations with other servers at once while its runners follow the backlog. Taking
// one waits while every place is held; held() is false when c ended first.
class OutboundPlace {
 public:
  explicit OutboundPlace(const ctx::Context& c);
  ~OutboundPlace();
  OutboundPlace(const OutboundPlace&) = delete;
  OutboundPlace& operator=(const OutboundPlace&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Tells the queue runner that a copy is in the store: a running pass takes it before it
// ends, and otherwise WaitQueued returns, so that mail need not wait for the next tick.
void NotifyQueued();
// The queue loop's wait: up to d, or until a copy was queued that no pass has listed while
// no pass runs. True when c ended.
bool WaitQueued(const ctx::Context& c, std::chrono::steady_clock::duration d);

// One entry's work: the error that decides what becomes of it (the outcome values of
// errobjs), the message id the duplicate record is kept under (empty when the entry was not
// read), and whether the mailbox keeps the delivered copy with its delivery mark.
struct Processed {
  commerr::Error err;
  std::string mid;
  bool marked = false;
};
Processed processMsg(const ctx::Context& c, const osteltypes::QueueItem& entry);

// Local delivery of item (whose Body starts with the delivery header lines) into the
// mailbox of user, or to the LMTP server when the settings say so. A copy stored with the
// delivery mark of item.QId sets item.Marked; a copy found stored by an earlier try (its
// mark is there) counts as delivered and is not stored again. calendar: whether
// item.Rcpt is the calendar notifier (util::IsCalendarSender), as the caller found it.
commerr::Error DeliverMsg(const ctx::Context& c, osteltypes::DeliveryItem& item,
                          const std::string& user, bool calendar);

// Closes the mailbox that DeliverMsg keeps open for the calling thread's next copies; a
// queue runner calls it before it ends.
void CloseKeptMailbox(const ctx::Context& c);

// Delivery to a foreign recipient (MX or relay host, signed); see remote_smtp.h.
commerr::Error smtpSendMsg(const ctx::Context& c, osteltypes::DeliveryItem& item,
                           const std::optional<osteltypes::SmartHost>& smart_host);

}  // namespace mailengine::queue
