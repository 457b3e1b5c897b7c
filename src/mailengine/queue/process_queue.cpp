#include "mailengine/queue/process_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "libs/mimemessage/header_edit.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/settings_reads.h"
#include "logutils/logutils.h"
#include "mailengine/queue/headers.h"
#include "migration/migration.h"
#include "notify/notify.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"
#include "util/own_senders.h"

namespace mailengine::queue {

using commerr::Error;
using commerr::Is;
using commerr::Trace;
using osteltypes::QueueItem;

namespace {

std::mutex queueMutex;  // one pass at a time per process

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

enum class Outcome { kDelivered, kPermanent, kDuplicate, kNotDue, kDeadline, kTemporary };

Outcome classify(const ctx::Context& c, const Error& e) {
  if (!e) return Outcome::kDelivered;
  if (Is(e, errobjs::ErrQueueRejectedByRule) || Is(e, errobjs::ErrQueueSendmailPermanentError) ||
      Is(e, errobjs::ErrQueueQuotaExceeded))
    return Outcome::kPermanent;
  if (Is(e, errobjs::ErrQueueDuplicate)) return Outcome::kDuplicate;
  if (Is(e, errobjs::ErrQueueRetryTimeNotReached)) return Outcome::kNotDue;
  // Only the pass's own end leaves the entry untouched; a single operation's time limit is
  // an ordinary failure.
  if (c.Done() && (Is(e, ctx::ErrDeadlineExceeded) || Is(e, ctx::ErrCanceled)))
    return Outcome::kDeadline;
  return Outcome::kTemporary;
}

void info(const std::string& mid, const std::string& text) {
  logutils::QueueMessageInfo(mid, text);
}

void debugFailure(const ctx::Context& c, const QueueItem& q, const Error& e) {
  journal::Debug(c, fmt::format("failed to process message. sender: {}, rcpt: {}, error: {}",
                                q.SenderEmail, q.RcptEmail, e.Text()));
}

notify::Notification noticeOf(const QueueItem& q) {
  return {q.MessageId, q.SenderEmail, q.RcptEmail};
}

// The state a pass shares with its workers.
struct Pass {
  ctx::Context c;
  std::shared_ptr<osteltypes::SmtpQueuePlugin> store;
  std::vector<int64_t> schedule;
  std::mutex mu;  // guards arrived
  std::set<std::string> arrived;
};

// A failed try: count it, notify on the way, drop the entry at the schedule's end.
void settleTemporary(Pass& p, const QueueItem& q, const Error& e) {
  const auto& c = p.c;
  if (commerr::IsTracedError(e)) debugFailure(c, q, e);
  auto before_notify = ctx_funcs::GetCtxParams(c)->Reports->RetryBeforeNotify.Get(c);
  if (!before_notify) {
    journal::Debug(c, before_notify.error());
    return;
  }
  int64_t count = std::max<int64_t>(q.RetryCount, 0) + 1;
  if (count == *before_notify + 1)
    if (auto ne = notify::DeliveryRetryThreshold(c, noticeOf(q))) journal::Debug(c, ne);
  if (count > static_cast<int64_t>(p.schedule.size())) {
    if (auto ne = notify::DeliveryRetryExceeded(c, noticeOf(q))) journal::Debug(c, ne);
    if (auto de = p.store->DeleteQueueItem(c, q.QId)) {
      journal::Debug(c, de);
      return;
    }
    info(q.MessageId,
         fmt::format("** => {} Discard message due to retry limit exceeded.", q.RcptEmail));
    return;
  }
  if (auto ue = p.store->UpdateQueueRetry(c, q.QId, count, unixNow())) journal::Debug(c, ue);
}

void settle(Pass& p, const QueueItem& q, const Error& e, const std::string& mid, bool marked) {
  const auto& c = p.c;
  switch (classify(c, e)) {
    case Outcome::kDeadline:
      journal::Debug(c, "queue processing deadline reached");
      return;
    case Outcome::kNotDue:
      return;
    case Outcome::kDuplicate:
      if (auto de = p.store->DeleteQueueItem(c, q.QId)) {
        journal::Debug(c, de);
        return;
      }
      info(q.MessageId, fmt::format("** => {} Discard message duplicate (possibly redirect loop).",
                                    q.RcptEmail));
      return;
    case Outcome::kPermanent:
      debugFailure(c, q, e);
      [[fallthrough]];
    case Outcome::kDelivered: {
      // Without its mark the entry stays, to be tried again. A copy that the mailbox keeps
      // with its delivery mark needs no sync of the settling: should a crash undo it, the
      // entry's next delivery finds the mark and settles it then.
      Error se;
      if (mid.empty())
        se = p.store->DeleteQueueItem(c, q.QId);
      else if (marked && !e)
        se = p.store->SettleMarkedCopy(c, mid, q.RcptEmail, q.QId);
      else
        se = p.store->MarkAsSeenAndDelete(c, mid, q.RcptEmail, q.QId);
      if (se) journal::Debug(c, se);
      return;
    }
    case Outcome::kTemporary:
      settleTemporary(p, q, e);
      return;
  }
}

void worker(Pass& p, const QueueItem& q) {
  if (p.c.Done()) return;
  if (q.RetryCount == 0) {
    bool first = false;
    {
      std::lock_guard lk(p.mu);
      first = p.arrived.insert(q.MessageId).second;
    }
    if (first)
      info(q.MessageId, fmt::format("<= {} from [{}] HELO={} ESMTP{}", q.SenderEmail, q.Ip, q.Helo,
                                    q.Tls ? " with TLS" : ""));
  }
  // A delivery reads each setting once: the same keys were read 30 to 40 times per copy. A
  // value saved meanwhile is read by the next delivery.
  const ctx::Context dc =
      osteltypes::SettingsReads::Within(p.c, std::make_shared<osteltypes::SettingsReads>());
  auto done = processMsg(dc, q);
  settle(p, q, done.err, done.mid, done.marked);
}

// The worker body; an exception from below never leaves the task.
void runWorker(Pass& p, const QueueItem& q) {
  try {
    worker(p, q);
  } catch (const std::exception& ex) {
    journal::Debug(p.c, fmt::format("queue worker failed: {}", ex.what()));
  } catch (...) {
    journal::Debug(p.c, "queue worker failed");
  }
}

// Whether the wait after the entry's last failed try has passed (RetryCount within the
// schedule).
bool due(const std::vector<int64_t>& schedule, const QueueItem& q, int64_t now) {
  return now - q.LastTryTimestamp >= schedule[static_cast<size_t>(q.RetryCount - 1)];
}

std::vector<int64_t> readSchedule(const ctx::Context& c, Error& err) {
  auto s = ctx_funcs::GetCtxParams(c)->Queue->RetryStrategy.Get(c);
  if (!s) {
    err = s.error();
    return {};
  }
  return *s;
}

}  // namespace

Processed processMsg(const ctx::Context& c, const QueueItem& q) {
  auto settings = ctx_funcs::GetCtxParams(c);
  auto store = ctx_funcs::GetCtxValues(c)->Queue;
  if (!store) return {Trace(errobjs::ErrQueueDeliveryFailed), ""};
  if (q.RetryCount > 0) {
    // Only a retry needs the schedule: a new entry costs no settings read here.
    Error serr;
    auto schedule = readSchedule(c, serr);
    if (serr) return {Trace(serr), ""};
    if (q.RetryCount > static_cast<int64_t>(schedule.size()))
      // The schedule was shortened since the last failure: this entry has used it up.
      return {Trace(errobjs::ErrQueueDeliveryFailed), ""};
    if (!due(schedule, q, unixNow())) return {errobjs::ErrQueueRetryTimeNotReached, ""};
    info(q.MessageId, fmt::format("== Retry {} => {}", q.SenderEmail, q.RcptEmail));
  }

  osteltypes::DeliveryItem item;
  item.MID = q.MessageId;
  item.QId = q.QId;
  item.NeverHeld = q.NeverHeld;
  item.Helo = q.Helo;
  item.IP = q.Ip;
  item.TLS = q.Tls;
  item.Sender = q.SenderEmail;
  item.Rcpt = q.RcptEmail;
  auto rw = store->GetQueueItemReaderWriter(c, q.QId);
  if (!rw) return {Trace(rw.error()), ""};
  if (!*rw) return {errobjs::ErrQueueDeliveryFailed, ""};
  item.MsgRW = *rw;
  if (auto e = item.MsgRW->Seek(0, osteltypes::kSeekStart); !e) {
    journal::Debug(c, e.error());
    if (Error closed = item.MsgRW->Close()) journal::Debug(c, closed);
    return {errobjs::ErrQueueDeliveryFailed, ""};
  }
  auto all = item.MsgRW->ReadAll();
  Error close_err = item.MsgRW->Close();
  if (!all) {
    journal::Debug(c, all.error());
    return {errobjs::ErrQueueDeliveryFailed, ""};
  }
  if (close_err) {
    journal::Debug(c, close_err);
    return {errobjs::ErrQueueDeliveryFailed, ""};
  }

  // Views of the bytes read: the body is copied once, into the text delivered.
  const SplitMessage parts = Split(*all);
  auto smart_host = TryGetSmartHost(mimemessage::GetKeyFromHeader(parts.header, kSmartHostField));
  std::string header = mimemessage::DelKeyFromHeader(parts.header, kSmartHostField);
  header = TransformModeratedMsgHeaders(header);

  std::string mid = q.MessageId;
  if (auto hid = HeaderMessageId(header)) {
    mid = *hid;
    auto seen = store->IsSeen(c, mid, q.RcptEmail);
    if (!seen) return {Trace(seen.error()), mid};
    if (*seen) return {errobjs::ErrQueueDuplicate, mid};
  }
  for (const char* f : {"Return-Path", "Delivered-To", "Envelope-to", "Delivery-date"})
    header = mimemessage::DelKeyFromHeader(header, f);
  header = mimemessage::AddMessageIDifNotExists(header, q.MessageId);
  // A message that had no header at all: its bytes are the body.
  const std::string_view blank = parts.rest.starts_with("\r\n") ? "" : "\r\n\r\n";
  auto withBody = [&](std::string head) {
    head.reserve(head.size() + blank.size() + parts.rest.size());
    head += blank;
    head += parts.rest;
    *all = std::string();
    return head;
  };

  auto local = plugins::actions::mailstorage::MboxIsLocal(c, q.RcptEmail);
  if (!local) return {Trace(local.error()), mid};
  bool remote = !*local;
  if (*local && settings->Srv->MigrationMode.Get(c).value_or(false)) {
    std::string dom = q.RcptEmail.substr(q.RcptEmail.find('@') + 1);
    if (migration::EnabledForDom(c, dom) && !migration::IsLocalEmail(c, q.RcptEmail)) {
      auto virt = migration::ToVirtual(c, q.RcptEmail);
      if (!virt) return {Trace(virt.error()), mid};
      item.Sender = *virt;
      remote = true;
    }
  }
  if (remote) {
    item.Body = withBody(std::move(header));
    OutboundPlace place(c);
    if (!place.held()) return {Trace(c.Err()), mid};
    return {smtpSendMsg(c, item, smart_host), mid};
  }

  item.Body = withBody(fmt::format("Return-Path: <{}>\r\nEnvelope-to: {}\r\nDelivery-date: {}\r\n",
                                   item.Sender, item.Rcpt,
                                   ostelfuncs::LocalRFC5322Date(std::chrono::system_clock::now())) +
                       header);
  auto cal = util::IsCalendarSender(c, q.RcptEmail);
  if (!cal) return {Trace(cal.error()), mid};
  std::string user = q.RcptEmail;
  if (!*cal) {
    auto u = plugins::actions::userdb::UserByEmail(c, q.RcptEmail);
    if (!u) return {Trace(u.error()), mid};
    user = *u;
  }
  Error err = DeliverMsg(c, item, user, *cal);
  return {err, mid, item.Marked};
}

namespace {

// Copies queued since start-up; a pass remembers the count at its last listing.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t queued = 0;
  uint64_t listed = 0;  // the count at the last listing of any pass
  bool running = false;
};

Arrivals& arrivals() {
  static Arrivals a;
  return a;
}

uint64_t markListed() {
  auto& a = arrivals();
  std::lock_guard lk(a.mu);
  a.listed = a.queued;
  return a.listed;
}

bool queuedSince(uint64_t listed) {
  auto& a = arrivals();
  std::lock_guard lk(a.mu);
  return a.queued != listed;
}

// The most runners of a pass (or QueueConcurrentJobs, when that is more): as many as the
// backlog keeps busy, up to two per CPU (four at least). A delivery into a mailbox is a chain
// of waits for the disk, so runners overlap those waits and share the syncs of one folder or
// log; but they also take the disk and the CPU from the SMTP sessions receiving beside them.
// On an idle 8-CPU machine 8, 16 and 32 runners traded end-to-end rate for intake rate
// (bench/README.md); on a loaded one 32 halved the intake and delivered no faster.
// Deliveries to other servers are bounded by the outbound places instead.
size_t RunnerBound() {
  static const size_t bound = std::max<size_t>(2 * std::thread::hardware_concurrency(), 4);
  return bound;
}
// Deliveries through a queue shared by several nodes wait mostly on round trips to the one
// database server rather than on this machine's CPU or disk, so more of them overlap.
constexpr size_t kSharedRunnerBound = 16;

// The places of OutboundPlace, sized by each pass.
struct OutboundGate {
  std::mutex mu;
  std::condition_variable cv;
  int64_t limit = kDefaultJobs;
  int64_t free = kDefaultJobs;
};

OutboundGate& outbound() {
  static OutboundGate g;
  return g;
}

void setOutboundLimit(int64_t limit) {
  auto& g = outbound();
  std::lock_guard lk(g.mu);
  g.free += limit - g.limit;
  g.limit = limit;
  g.cv.notify_all();
}
// A runner that found no work for this long ends while another runner waits too.
constexpr auto kRunnerIdleEnd = std::chrono::milliseconds(500);

// The entries a pass hands to its runners: the store's list, listed again when copies
// were queued meanwhile or when the last listing brought entries (a store shared by several
// nodes hands out a batch at a time), without the entries the pass has had in hand.
// The runners follow the backlog: whenever an entry is handed out and no runner is left
// waiting, one more starts (up to the bound), so that a backlog gets runners quickly and
// mail queued during a long delivery finds one free; runners that wait idle beside another
// idle one end. An idle runner waits for new copies while another still works; the pass
// ends when every runner is out of work and a listing brings nothing new.
class Feed {
 public:
  // spawn starts one more runner (whose loop calls Next) and tells whether it could.
  Feed(std::shared_ptr<osteltypes::SmtpQueuePlugin> store, std::vector<QueueItem> first,
       uint64_t listed, size_t bound, std::function<bool()> spawn)
      : store_(std::move(store)),
        list_(std::move(first)),
        more_(!list_.empty()),
        listed_(listed),
        bound_(std::max<size_t>(bound, 1)),
        spawn_(std::move(spawn)) {}

  // Starts the first runner; false when it could not start.
  bool Start() {
    std::lock_guard lk(mu_);
    return grow();
  }

  // The next entry for a runner that has settled its previous one (or starts); none when
  // the runner is to end.
  std::optional<QueueItem> Next(const ctx::Context& c) {
    std::unique_lock lk(mu_);
    --busy_;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      if (next_ < list_.size()) {
        ++busy_;
        taken_.insert(list_[next_].QId);
        QueueItem q = list_[next_++];
        if (idle_ == 0) grow();
        return q;
      }
      if (c.Done() || ended_) break;
      if (more_ || queuedSince(listed_)) {
        relist(c);
        continue;
      }
      if (busy_ == 0) break;
      if (idle_ > 0 && std::chrono::steady_clock::now() - idle_since >= kRunnerIdleEnd) {
        --live_;
        return std::nullopt;
      }
      ++idle_;
      cv_.wait_for(lk, std::chrono::milliseconds(20));
      --idle_;
    }
    ended_ = true;
    --live_;
    cv_.notify_all();
    return std::nullopt;
  }

  uint64_t listed() {
    std::lock_guard lk(mu_);
    return listed_;
  }

  // The most runners that were alive at once.
  size_t most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  // Called with mu_ held.
  bool grow() {
    if (ended_ || live_ >= bound_) return false;
    ++live_;
    ++busy_;  // until its first Next
    if (!spawn_()) {
      --live_;
      --busy_;
      return false;
    }
    most_ = std::max(most_, live_);
    return true;
  }

  void relist(const ctx::Context& c) {
    listed_ = markListed();
    auto items = store_->GetQueueItems(c);
    if (!items) {
      more_ = false;
      journal::Debug(c, Trace(items.error()));
      return;
    }
    list_.clear();
    next_ = 0;
    for (auto& q : *items)
      if (!taken_.contains(q.QId)) list_.push_back(std::move(q));
    more_ = !list_.empty();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<osteltypes::SmtpQueuePlugin> store_;
  std::vector<QueueItem> list_;
  bool more_;  // the last listing brought entries: the store may hold more
  size_t next_ = 0;
  std::set<std::string> taken_;
  uint64_t listed_;
  const size_t bound_;
  std::function<bool()> spawn_;
  size_t live_ = 0;  // runners started and not ended
  size_t busy_ = 0;  // runners that hold an entry or have not asked for one yet
  size_t idle_ = 0;  // runners waiting for work
  size_t most_ = 0;
  bool ended_ = false;
};

// One pass under the lock; listed is the arrival count of its last listing.
Error runPass(const ctx::Context& c, uint64_t& listed) {
  auto store = ctx_funcs::GetCtxValues(c)->Queue;
  if (!store) return {};
  listed = markListed();
  auto items = store->GetQueueItems(c);
  if (!items) return Trace(items.error());
  if (items->empty()) return {};
  Pass p{c, store, {}, {}, {}};
  Error err;
  p.schedule = readSchedule(c, err);
  if (err) return Trace(err);
  auto jobs = ctx_funcs::GetCtxParams(c)->Queue->ConcurrentJobs.Get(c);
  if (!jobs) return Trace(jobs.error());
  // 0 and a negative count both mean the default.
  int64_t limit = *jobs > 0 ? *jobs : kDefaultJobs;
  setOutboundLimit(limit);
  // A store shared by several nodes follows its backlog up to a bound of its own: each node's
  // connection pools already cap what it holds of the one database server (a runner waits for
  // a pooled connection rather than opening one), and a node killed mid-pass leaves fewer
  // entries waiting out their lease.
  size_t bound =
      std::max(store->IsShared(c) ? kSharedRunnerBound : RunnerBound(), static_cast<size_t>(limit));

  // Each runner takes the next entry in the store's order once its previous one is
  // settled, so at most `bound` entries are in hand; none is taken after the pass ends.
  std::mutex crew_mu;
  std::vector<std::jthread> crew;
  std::unique_ptr<Feed> feed;
  auto spawn = [&]() -> bool {
    try {
      std::lock_guard lk(crew_mu);
      crew.emplace_back([&] {
        while (auto q = feed->Next(c)) runWorker(p, *q);
        CloseKeptMailbox(c);
      });
      return true;
    } catch (const std::system_error& ex) {
      // The runners that did start do the work.
      journal::Debug(c, fmt::format("queue pass: {}", ex.what()));
      return false;
    }
  };
  feed = std::make_unique<Feed>(store, std::move(*items), listed, bound, spawn);
  Error start_err;
  if (!feed->Start()) start_err = Trace(commerr::New("queue pass: no runner could start"));
  // Every runner is joined before the lock goes; a runner starts others only while it
  // runs, so the crew is complete once a round of joins finds none new.
  for (;;) {
    std::vector<std::jthread> joined;
    {
      std::lock_guard lk(crew_mu);
      joined.swap(crew);
    }
    if (joined.empty()) break;
  }
  listed = feed->listed();
  return start_err;
}

}  // namespace

OutboundPlace::OutboundPlace(const ctx::Context& c) {
  auto& g = outbound();
  std::unique_lock lk(g.mu);
  while (g.free <= 0) {
    if (c.Done()) return;
    g.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  --g.free;
  held_ = true;
}

OutboundPlace::~OutboundPlace() {
  if (!held_) return;
  auto& g = outbound();
  std::lock_guard lk(g.mu);
  ++g.free;
  g.cv.notify_one();
}

void NotifyQueued() {
  auto& a = arrivals();
  std::lock_guard lk(a.mu);
  ++a.queued;
  if (!a.running) a.cv.notify_all();
}

bool WaitQueued(const ctx::Context& c, std::chrono::steady_clock::duration d) {
  auto& a = arrivals();
  auto until = std::chrono::steady_clock::now() + d;
  auto wake = c.OnCancel([&a] {
    std::lock_guard lk(a.mu);
    a.cv.notify_all();
  });
  std::unique_lock lk(a.mu);
  a.cv.wait_until(lk, until, [&] { return c.Done() || (!a.running && a.queued != a.listed); });
  // The wake is claimed: the pass it starts lists these copies.
  a.listed = a.queued;
  return c.Done();
}

Error ProcessQueue(const ctx::Context& c) {
  for (;;) {
    std::unique_lock lk(queueMutex, std::try_to_lock);
    if (!lk.owns_lock()) return {};
    {
      std::lock_guard al(arrivals().mu);
      arrivals().running = true;
    }
    uint64_t listed = 0;
    Error err = runPass(c, listed);
    bool again = false;
    {
      auto& a = arrivals();
      std::lock_guard al(a.mu);
      a.running = false;
      // Copies queued after the last listing would otherwise wait for the next tick.
      again = !err && !c.Done() && a.queued != listed;
    }
    if (!again) return err;
  }
}

}  // namespace mailengine::queue
