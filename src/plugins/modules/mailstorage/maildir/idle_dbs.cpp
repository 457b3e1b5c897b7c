/*
 * Hands idle SQLite connections back out by path and file identity, and bounds how many are kept
 * and for how long. Take and Put share one list under a mutex; any connection they drop is closed
 * after the lock is released. Quiet decides whether a connection may be handed over.
 */
#include "plugins/modules/mailstorage/maildir/idle_dbs.h"

#include <sqlite3.h>

#include <iterator>

namespace plugins::modules::mailstorage::maildir {

std::unique_ptr<sqlite::Db> IdleDbs::Take(const std::string& path, const struct stat& st) {
  std::unique_ptr<sqlite::Db> found;
  std::list<Entry> stale;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The iterator moves on before cur is spliced or erased, so the loop stays valid.
      auto cur = it++;
      if (cur->path != path) continue;
      // Same path but another device or inode: the file was replaced, so this connection is stale.
      if (cur->dev != st.st_dev || cur->ino != st.st_ino) {
        stale.splice(stale.end(), entries_, cur);
      } else if (!found) {
        found = std::move(cur->db);
        entries_.erase(cur);
      }
    }
  }
  // Closed outside the lock: a close may checkpoint the log. Committed already: a failed
  // close or checkpoint loses nothing.
  for (auto& s : stale) (void)s.db->Close();
  return found;
}

void IdleDbs::Put(std::string path, dev_t dev, ino_t ino, std::unique_ptr<sqlite::Db> db) {
  std::list<Entry> stale;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    entries_.push_front({std::move(path), dev, ino, std::move(db), now});
    // The newest sits at the front, so the back is the oldest. With max 64, a 65th Put drops one
    // from the back.
    while (!entries_.empty() &&
           (entries_.size() > max_ || now - entries_.back().since > keep_))
      stale.splice(stale.end(), entries_, std::prev(entries_.end()));
  }
  for (auto& s : stale) (void)s.db->Close();  // committed already, as above
}

bool Quiet(sqlite::Db& db) {
  // A zero from autocommit means a transaction is open.
  if (!sqlite3_get_autocommit(db.handle())) return false;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st;
       st = sqlite3_next_stmt(db.handle(), st))
    if (sqlite3_stmt_busy(st)) return false;
  return true;
}

}  // namespace plugins::modules::mailstorage::maildir
