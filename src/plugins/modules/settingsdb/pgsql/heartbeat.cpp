// The node heartbeat: while a pass runs, the key "node|lastSeen|<node id>" holds the time
// of the last write in Unix seconds, renewed every heartbeat period. Nothing in the server
// reads it; it is there for operators and outside tools.
#include <condition_variable>

#include "libs/journal/journal.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"

namespace plugins::modules::settingsdb::pgsql {

namespace {

// The node id becomes part of a settings key: one that could pass for another key's
// parts is not used.
bool UsableNodeId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '|') return false;
  return true;
}

}  // namespace

void PgsqlSettingsDb::SetLastSeen(const Context& c) {
  std::string node;
  {
    std::lock_guard lk(mu_);
    node = nodeId_;
  }
  if (!UsableNodeId(node)) {
    journal::Debug(c, commerr::Trace(commerr::New("invalid node id: heartbeat not written")));
    return;
  }
  Error err = SetInt(c, kHeartbeatKeyPrefix + node, timing_.unix_now());
  if (err && !commerr::Is(err, ctx::ErrCanceled) && !commerr::Is(err, ctx::ErrDeadlineExceeded))
    journal::Debug(c, err);
}

void PgsqlSettingsDb::HeartbeatLoop(std::stop_token st, Context c) {
  struct Wakeup {
    std::mutex m;
    std::condition_variable_any cv;
  };
  // Shared with the cancellation callback, which may still run after this loop has ended.
  auto w = std::make_shared<Wakeup>();
  // Registered before the mutex is taken: an ended context runs the callback at once.
  auto reg = c.OnCancel([w] {
    std::lock_guard lk(w->m);
    w->cv.notify_all();
  });
  for (;;) {
    SetLastSeen(c);
    std::unique_lock lk(w->m);
    w->cv.wait_for(lk, st, timing_.heartbeat_period, [&] { return c.Done(); });
    if (st.stop_requested() || c.Done()) return;
  }
}

}  // namespace plugins::modules::settingsdb::pgsql
