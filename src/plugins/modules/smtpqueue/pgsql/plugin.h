// The plugin object of the PostgreSQL queue store (type 3, "pgsqlSmtpQueue"), shared by
// several nodes. Made once by the registry; Init and Open run at each pass.
//
// Every operation that uses the pool checks it first (a round trip). A pool that fails the
// check is replaced, under one lock and at most once per reconnect_after for all tasks
// together: a new pool is made from the connection text of Open, checked and migrated.
// Within reconnect_after of a failed attempt operations fail at once. A check that failed
// because the caller's context ended, or on a time-out, starts no reconnection.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "libs/osteltypes/plugin.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/smtpqueue/pgsql/store.h"

namespace plugins::modules::smtpqueue::pgsql {

// "previous reconnect attempt failed. waiting reconnect timeout"
extern const commerr::Error ErrWaitingReconnect;
// "queue store is not open": an operation before the first Open.
extern const commerr::Error ErrNotOpen;

struct Timing {
  std::chrono::milliseconds reconnect_after{5000};
  std::function<std::chrono::steady_clock::time_point()> mono_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The connection text of the settings: a URL with every component escaped, TLS only when
// the server insists ("sslmode=allow").
std::string ConnString(const std::string& user, const std::string& pass, const std::string& host,
                       int64_t port, const std::string& db);
// MaxConn raised to 3.
int64_t PoolSize(int64_t max_conn);

// The stored settings record; "get_config" answers it with Pass left empty.
struct ConnSettings {
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;
  int64_t MaxQueueItems = 0;
};
// Read from the settings database under the store's root; no default or minimum applied.
Result<ConnSettings> ReadConnSettings(const Context& c);

class PgsqlQueue final : public osteltypes::SmtpQueuePlugin {
 public:
  explicit PgsqlQueue(Timing t = {}) : timing_(std::move(t)) {}
  ~PgsqlQueue() override;

  Error DelSettings(const Context& c, const std::string& instance) override;
  Result<std::any> Do(const Context& c, std::string_view action, osteltypes::DoArgs args) override;
  Result<std::string> GetDesc(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context& c) override;
  Result<std::string> GetName(const Context& c) override;
  Result<int> GetPType(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context& c,
                                                     const std::string& instance) override;
  Result<std::string> GetVersion(const Context& c) override;
  bool Init(const Context& c) override;
  bool IsShared(const Context& c) override;
  Error SetSettings(const Context& c, const std::string& instance,
                    const osteltypes::FormValues& values) override;
  Result<std::any> Web(const Context& c, const std::string& instance, const std::string& action,
                       const osteltypes::FormValues& params) override;
  bool WebExists(const Context& c) override;

  Error Open(const Context& c) override;
  Error Close(const Context& c) override;
  Result<std::vector<osteltypes::QueueItem>> GetQueueItems(const Context& c) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& c, const std::string& qid) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& c) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetTempReaderWriter(
      const Context& c) override;
  Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
      const Context& c, std::shared_ptr<osteltypes::ReadSeeker> source) override;
  Error UpdateQueueRetry(const Context& c, const std::string& qid, int64_t retry_count,
                         int64_t last_try) override;
  Error DeleteQueueItem(const Context& c, const std::string& qid) override;
  Result<bool> IsSeen(const Context& c, const std::string& message_id,
                      const std::string& rcpt) override;
  Error MarkAsSeen(const Context& c, const std::string& message_id,
                   const std::string& rcpt) override;
  Error MarkAsSeenAndDelete(const Context& c, const std::string& message_id,
                            const std::string& rcpt, const std::string& qid) override;
  // Committed without waiting for the server's disk (synchronous_commit off for that
  // transaction alone).
  Error SettleMarkedCopy(const Context& c, const std::string& message_id, const std::string& rcpt,
                         const std::string& qid) override;

  // The connection check; the pool it leaves.
  Result<std::shared_ptr<Pool>> Checked(const Context& c);
  // op (returning Error or Result) on the store's pool. The check's round trip is paid only
  // while the last reconnection failed, and after op failed (to tell a dead server from a
  // refused statement and start the reconnection); a connection idle for a while is checked
  // by the pool as it hands it out.
  template <typename Op>
  auto Use(const Context& c, Op&& op) -> decltype(op(std::declval<Pool&>())) {
    using R = decltype(op(std::declval<Pool&>()));
    auto pool = BadConnection() ? Checked(c) : Made();
    if (!pool) {
      if constexpr (std::is_same_v<R, Error>)
        return pool.error();
      else
        return commerr::Err(pool.error());
    }
    R r = op(**pool);
    const Error* err = nullptr;
    if constexpr (std::is_same_v<R, Error>) {
      if (r) err = &r;
    } else if (!r) {
      err = &r.error();
    }
    // A server that did not answer in time would not answer the check either.
    if (err && !c.Err() && !commerr::Is(*err, ::pgsql::ErrConnectTimeout)) (void)Checked(c);
    return r;
  }
  // Whether the last reconnection attempt failed (tests).
  bool BadConnection() const;

  using ActionFn =
      std::function<Result<std::any>(PgsqlQueue&, const Context&, const osteltypes::DoArgs&)>;
  static const std::unordered_map<std::string_view, ActionFn>& DoActions();

 private:
  Error settle(const Context& c, const std::string& message_id, const std::string& rcpt,
               const std::string& qid, bool wait_for_disk);
  std::shared_ptr<Pool> CurrentPool() const;
  // The current pool, made from the settings if there is none.
  Result<std::shared_ptr<Pool>> Made();
  // Makes a new pool from connString_ in place of the old one, checks it (ping) and
  // migrates the database.
  Error ReplacePool(const Context& c, bool ping);
  Result<std::shared_ptr<Pool>> NewPool() const;

  const Timing timing_;
  mutable std::mutex mu_;  // guards the four below (the pool pointer, not the pool)
  std::shared_ptr<Pool> pool_;
  std::string connString_;
  int64_t pool_size_ = 3;
  std::string nodeId_;
  mutable std::mutex reconnect_mu_;  // serialises reconnection; guards the two below
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_;
};

std::shared_ptr<osteltypes::SmtpQueuePlugin> New();

}  // namespace plugins::modules::smtpqueue::pgsql
