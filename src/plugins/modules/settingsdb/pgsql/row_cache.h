// The rows of the settings table this node has read, kept only while a connection of its
// own listens for the table's change notices. The table's trigger sends the key of every
// row written, by any node or by hand, at its commit; the notice drops the row here, and a
// lost listening connection drops them all until it listens again. A read answered here
// therefore returns what a read of the table would.
//
// Notices travel on their own: one that has reached the socket is taken in before any row
// is handed out, so a change committed before a read began is seen by it as soon as the
// server has passed the notice on (it does at the writer's commit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/result.h"

namespace plugins::modules::settingsdb::pgsql {

// The channel of the table's trigger; a notice holds the key changed, or "" for "any".
inline constexpr const char* kChangesChannel = "settings_changed";

// One row of the settings table as it was read: each column read once, as the typed reads
// need it (a NULL array is an empty list; a NULL boolean is an error, as is any bad value).
struct SettingsRow {
  explicit SettingsRow(const ::pgsql::Result& r);  // the result of kReadRow, 0 or 1 row
  bool present = false;
  commerr::Result<std::vector<int64_t>> ints;
  commerr::Result<std::vector<double>> floats;
  commerr::Result<std::vector<std::string>> strs;
  commerr::Result<bool> boolean;
};
using RowPtr = std::shared_ptr<const SettingsRow>;

// Every column of a key, for SettingsRow.
inline constexpr const char* kReadRow =
    "select int_value, float_value, str_value, bool_value from settings where name = $1";

class RowCache {
 public:
  struct Options {
    // Between two attempts to listen again after the connection was lost.
    std::chrono::milliseconds relisten_after{1000};
    // A round trip on the listening connection when nothing came for this long, so that a
    // connection that died without a word is found.
    std::chrono::milliseconds check_every{5000};
    // Told after notices were taken in and after the listening starts or stops, with
    // whether it listens (tests).
    std::function<void(bool listening)> on_change;
  };
  // Starts listening on its own connection (made from conninfo) in a task of its own,
  // ended by the destructor or by c.
  RowCache(const ctx::Context& c, std::string conninfo, Options o);
  ~RowCache();
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  // The kept row of key, after the notices that have arrived are taken in; null when
  // none is kept or nobody listens.
  RowPtr Find(const std::string& key);
  // Taken before a row is read from the table, and given to Keep with it: the row is kept
  // only if nothing changed meanwhile.
  uint64_t Ticket();
  void Keep(uint64_t ticket, const std::string& key, RowPtr row);
  // A write of this node: the key is dropped at once, without waiting for its notice.
  void Drop(const std::string& key);
  bool Listening() const { return listening_.load(); }

  // The task's wake-up when its context ends (defined beside the task).
  struct Wakeup;

 private:
  void Run(ctx::Context c);
  // One listening session: returns when its connection is lost or c ends.
  void Listen(const ctx::Context& c, const Wakeup& w, std::unique_ptr<::pgsql::Conn> conn);
  // Takes in what the listening connection has received (conn_mu_ held); false when the
  // connection is lost.
  bool TakeIn();
  void Forget(const std::string& key);
  void DropAll();  // mu_ held
  void SetListening(bool on);

  const std::string conninfo_;
  const Options opt_;

  std::mutex conn_mu_;  // the listening connection, used by the task and by readers
  std::unique_ptr<::pgsql::Conn> conn_;
  std::atomic<int> fd_{-1};

  mutable std::mutex mu_;  // the rows and the generation
  std::unordered_map<std::string, RowPtr> rows_;
  // Moves with every drop, and when listening starts or stops. A row read under an older
  // ticket than its key's last drop (or the last drop of all) is not kept.
  uint64_t generation_ = 0;
  std::unordered_map<std::string, uint64_t> dropped_;
  uint64_t all_dropped_ = 0;
  std::atomic<bool> listening_{false};

  ctx::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace plugins::modules::settingsdb::pgsql
