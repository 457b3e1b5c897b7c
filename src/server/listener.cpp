#include "server/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/net/listener.h"
#include "logutils/logutils.h"
#include "server/task.h"

namespace server {

std::string ClientAddress(const std::string& remote) {
  std::string host = remote;
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) ++b;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) --e;
  return host.substr(b, e - b);
}

PerAddress::PerAddress(int64_t limit) : max_(std::max<int64_t>(1, limit / 2)) {}

bool PerAddress::TryTake(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = held_.try_emplace(ip, 0).first;
  if (it->second >= max_) return false;
  ++it->second;
  return true;
}

void PerAddress::Release(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = held_.find(ip);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

namespace {

// Sets a TLS listener's connection up for its handshake (run at the first read or write);
// false when it cannot be, and the connection is closed.
bool ServeTLS(const ctx::Context& c, net::Conn& conn, bool tls, const ListenerHooks& hooks) {
  if (!tls) return true;
  auto cfg =
      hooks.tls_config
          ? hooks.tls_config(c)
          : commerr::Result<net::TlsContext>(commerr::Err(commerr::New("no TLS configuration")));
  commerr::Error e = cfg ? conn.ServeTLS(*cfg) : cfg.error();
  if (!e) return true;
  journal::Debug(c, commerr::Trace(e));
  conn.Close();
  return false;
}

}  // namespace

void svcHandler(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls,
                const ListenerHooks& hooks) {
  if (c.Done()) {
    conn->Close();
    return;
  }
  if (!ServeTLS(c, *conn, tls, hooks)) return;
  if (auto e = hooks.engine(c, std::move(conn), tls)) journal::Debug(c, commerr::Trace(e));
}

namespace {

enum class Ban { kNo, kYes, kUnknown };

// The ban check of an accepted client, the one place the listener asks for it. A check that
// fails refuses the client too.
Ban ClientBanned(const ctx::Context& c, const ListenerHooks& hooks, const net::Conn& conn) {
  if (!hooks.is_banned) return Ban::kNo;
  auto banned = hooks.is_banned(c, ClientAddress(conn.RemoteAddr()));
  if (!banned) {
    if (!c.Done()) journal::Debug(c, commerr::Trace(banned.error()));
    return Ban::kUnknown;
  }
  return *banned ? Ban::kYes : Ban::kNo;
}

// A client refused because its check could not be made is told to come back later, so
// that it logs a reason; a banned one learns nothing.
void Refuse(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls, Ban ban,
            const ListenerHooks& hooks) {
  if (ban == Ban::kUnknown && !hooks.unavailable.empty() && !c.Done()) {
    if (!ServeTLS(c, *conn, tls, hooks)) return;
    conn->BindContext(c);
    (void)conn->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    if (auto e = conn->Write(hooks.unavailable + "\r\n")) journal::Debug(c, commerr::Trace(e));
  }
  if (auto e = conn->Close()) journal::Debug(c, commerr::Trace(e));
}

// A connection's unit of the listener's limit and of its address's share, given back
// once: by the engine before its last reply, or when the connection's task ends.
class Unit {
 public:
  Unit(std::atomic<int64_t>& in_use, PerAddress& per_address, std::string ip)
      : in_use_(in_use), per_address_(per_address), ip_(std::move(ip)) {}
  void Release() {
    if (released_.exchange(true)) return;
    per_address_.Release(ip_);
    in_use_.fetch_sub(1);
  }

 private:
  std::atomic<int64_t>& in_use_;
  PerAddress& per_address_;
  const std::string ip_;
  std::atomic<bool> released_{false};
};

constexpr const char* kUnitKey = "server.connection_unit";

// Connection threads kept for the next connection. A thread made per connection cost its
// creation, the faults of a fresh stack and, at its end, handing that stack back, which
// interrupts every processor running a thread of the server; with a client that opens a
// connection per message that came back with every message. A thread whose connection
// ended now waits a while for the next one.
class IdleThreads {
 public:
  using Work = std::move_only_function<void()>;
  // At most this many threads wait, each at most kWait.
  static constexpr size_t kMax = 64;
  static constexpr std::chrono::seconds kWait{10};

  // Hands work to a waiting thread; false, and work left as it was, when none waits.
  bool Give(Work& work) {
    std::lock_guard lk(mu_);
    if (waiting_ <= queued_.size()) return false;
    queued_.push_back(std::move(work));
    cv_.notify_one();
    return true;
  }
  // The next work handed over; empty when none came in time, when enough threads wait
  // already, or once stopped with nothing left.
  Work Next() {
    std::unique_lock lk(mu_);
    if (stop_ || waiting_ >= kMax) return {};
    ++waiting_;
    cv_.wait_for(lk, kWait, [&] { return stop_ || !queued_.empty(); });
    --waiting_;
    // Whatever was handed over is run, stopped or not: its connection is released there.
    if (queued_.empty()) return {};
    Work w = std::move(queued_.front());
    queued_.pop_front();
    return w;
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;
  std::deque<Work> queued_;  // handed over, not yet taken
  bool stop_ = false;
};

}  // namespace

void ReleaseConnectionUnit(const ctx::Context& c) {
  if (const std::any* v = c.Value(kUnitKey))
    if (auto* unit = std::any_cast<std::shared_ptr<Unit>>(v)) (*unit)->Release();
}

void service(const ctx::Context& c, std::shared_ptr<util::Done> done, const ListenerParams& p,
             const ListenerHooks& hooks) {
  auto ln = net::Listener::Listen(p.address, static_cast<int>(p.port));
  if (!ln) {
    logutils::ServiceWarning(p.name,
                             fmt::format("listen error: {}", commerr::UnTrace(ln.error()).Text()));
    done->TrySend(true);
    return;
  }
  if (hooks.on_listening) hooks.on_listening((*ln)->Port());

  TaskGroup connections(p.name + " connection", kConnectionStack);
  std::atomic<int64_t> in_use{0};   // outlives the tasks: the group is joined first
  PerAddress per_address(p.limit);  // the same
  IdleThreads idle;                 // the same
  while (!c.Done()) {
    auto conn = (*ln)->Accept(std::chrono::seconds(1));
    if (!conn) {
      if (!net::IsTimeout(conn.error())) {
        journal::Debug(c, commerr::Trace(conn.error()));
        if (net::IsTemporary(conn.error())) c.Wait(std::chrono::milliseconds(100));
      }
      continue;
    }
    // One unit of the listener's limit per running connection, taken without waiting.
    if (in_use.fetch_add(1) >= p.limit) {
      in_use.fetch_sub(1);
      logutils::ServiceWarning(p.name, "too many connections");
      if (auto e = (*conn)->Close()) journal::Debug(c, commerr::Trace(e));
      continue;
    }
    std::string ip = ClientAddress((*conn)->RemoteAddr());
    if (!per_address.TryTake(ip)) {
      in_use.fetch_sub(1);
      logutils::ServiceWarning(p.name, fmt::format("too many connections from {}", ip));
      if (auto e = (*conn)->Close()) journal::Debug(c, commerr::Trace(e));
      continue;
    }
    IdleThreads::Work work(
        [c, conn = std::move(*conn), tls = p.tls, &hooks, &in_use, &per_address, ip]() mutable {
          // Held by the connection's context too, for a release before its last reply;
          // given back here at the latest.
          auto unit = std::make_shared<Unit>(in_use, per_address, ip);
          struct GiveBack {
            Unit& unit;
            ~GiveBack() { unit.Release(); }
          } give_back{*unit};
          ctx::Context cc = ctx::WithValue(c, kUnitKey, unit);
          // Checked here, not on the accept loop: a slow settings read holds up this client
          // only.
          if (Ban ban = ClientBanned(cc, hooks, *conn); ban != Ban::kNo) {
            Refuse(cc, std::move(conn), tls, ban, hooks);
            return;
          }
          svcHandler(cc, std::move(conn), tls, hooks);
        });
    if (idle.Give(work)) continue;
    commerr::Error started = connections.Go([&idle, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // its captures go with its connection, not with the thread
      for (;;) {
        IdleThreads::Work next = idle.Next();
        if (!next) break;
        next();
      }
    });
    if (started) {
      // The body, and with it the connection, is gone unrun.
      journal::Debug(c, started);
      per_address.Release(ip);
      in_use.fetch_sub(1);
    }
  }
  idle.Stop();
  connections.Wait();
  if (auto e = (*ln)->Close()) journal::Debug(c, commerr::Trace(e));
  done->TrySend(true);
}

}  // namespace server
