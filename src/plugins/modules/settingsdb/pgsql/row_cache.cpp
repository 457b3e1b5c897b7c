#include "plugins/modules/settingsdb/pgsql/row_cache.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "libs/journal/journal.h"

namespace plugins::modules::settingsdb::pgsql {

namespace {

// More rows than this are not kept: the next one starts the set afresh. Keys named after
// users or domains would otherwise make it grow with the installation.
constexpr size_t kMaxRows = 50000;

}  // namespace

// Wakes the task's waits when its context ends; shared with the cancellation callback,
// which may run after the task has ended.
struct RowCache::Wakeup {
  Wakeup() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  void Ring() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  const int fd;
};

namespace {

// Waits until fd (may be -1: none) is readable, the wakeup rings or d passes; true when fd
// is readable.
bool WaitReadable(int fd, const RowCache::Wakeup& w, std::chrono::milliseconds d) {
  pollfd p[2] = {{w.fd, POLLIN, 0}, {fd, POLLIN, 0}};
  int r = ::poll(p, fd >= 0 ? 2 : 1, int(d.count()));
  return r > 0 && fd >= 0 && p[1].revents != 0;
}

}  // namespace

SettingsRow::SettingsRow(const ::pgsql::Result& r)
    : present(r.Rows() > 0),
      ints(std::vector<int64_t>()),
      floats(std::vector<double>()),
      strs(std::vector<std::string>()),
      boolean(false) {
  if (!present) return;
  // A column never written is an empty list.
  if (!r.IsNull(0, 0)) ints = r.IntArray(0, 0);
  if (!r.IsNull(0, 1)) floats = r.FloatArray(0, 1);
  if (!r.IsNull(0, 2)) strs = r.StringArray(0, 2);
  // A row without a boolean (the key holds values of other types) cannot be read as one.
  boolean = r.Bool(0, 3);
}

RowCache::RowCache(const ctx::Context& c, std::string conninfo, Options o)
    : conninfo_(std::move(conninfo)), opt_(std::move(o)) {
  auto [lc, cancel] = ctx::WithCancel(c);
  cancel_ = cancel;
  task_ = std::jthread([this, lc = lc] { Run(lc); });
}

RowCache::~RowCache() {
  cancel_();
  task_ = {};  // joins
}

void RowCache::Run(ctx::Context c) {
  auto w = std::make_shared<Wakeup>();
  auto reg = c.OnCancel([w] { w->Ring(); });
  while (!c.Done()) {
    auto conn = ::pgsql::Conn::Open(c, conninfo_);
    if (conn) {
      auto r = (*conn)->Exec(c, std::string("listen ") + kChangesChannel);
      if (r)
        Listen(c, *w, std::move(*conn));
      else
        conn = commerr::Unexpected(r.error());
    }
    if (!conn && !c.Done()) journal::Debug(c, commerr::Trace(conn.error()));
    WaitReadable(-1, *w, opt_.relisten_after);
  }
}

void RowCache::Listen(const ctx::Context& c, const Wakeup& w, std::unique_ptr<::pgsql::Conn> conn) {
  int fd = conn->Socket();
  {
    std::lock_guard lk(conn_mu_);
    conn_ = std::move(conn);
    fd_ = fd;
  }
  SetListening(true);
  bool alive = true;
  while (alive && !c.Done()) {
    bool readable = WaitReadable(fd, w, opt_.check_every);
    if (c.Done()) break;
    std::lock_guard lk(conn_mu_);
    // Nothing came for a while: a round trip finds a connection that died without a word.
    if (!readable && conn_->Ping(c)) alive = false;
    if (alive) alive = TakeIn();
  }
  SetListening(false);
  std::lock_guard lk(conn_mu_);
  fd_ = -1;
  conn_.reset();
}

bool RowCache::TakeIn() {
  if (!conn_) return false;
  auto notices = conn_->TakeNotices();
  if (!notices) {
    SetListening(false);
    return false;
  }
  for (const auto& n : *notices)
    if (n.channel == kChangesChannel) Forget(n.payload);
  if (!notices->empty() && opt_.on_change) opt_.on_change(true);
  return true;
}

RowPtr RowCache::Find(const std::string& key) {
  if (!listening_) return nullptr;
  if (int fd = fd_; fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      std::lock_guard lk(conn_mu_);
      TakeIn();
    }
  }
  std::lock_guard lk(mu_);
  if (!listening_) return nullptr;
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : it->second;
}

uint64_t RowCache::Ticket() {
  std::lock_guard lk(mu_);
  return generation_;
}

void RowCache::Keep(uint64_t ticket, const std::string& key, RowPtr row) {
  std::lock_guard lk(mu_);
  if (!listening_ || ticket < all_dropped_) return;
  if (auto it = dropped_.find(key); it != dropped_.end() && ticket < it->second) return;
  if (rows_.size() >= kMaxRows) rows_.clear();
  rows_[key] = std::move(row);
}

void RowCache::Drop(const std::string& key) { Forget(key); }

void RowCache::Forget(const std::string& key) {
  std::lock_guard lk(mu_);
  ++generation_;
  // An empty key stands for any; so does a record of drops grown too long.
  if (key.empty() || dropped_.size() >= kMaxRows) {
    DropAll();
    return;
  }
  rows_.erase(key);
  dropped_[key] = generation_;
}

void RowCache::DropAll() {
  rows_.clear();
  dropped_.clear();
  all_dropped_ = generation_;
}

void RowCache::SetListening(bool on) {
  {
    std::lock_guard lk(mu_);
    if (listening_ == on) return;
    ++generation_;
    DropAll();
    listening_ = on;
  }
  if (opt_.on_change) opt_.on_change(on);
}

}  // namespace plugins::modules::settingsdb::pgsql
