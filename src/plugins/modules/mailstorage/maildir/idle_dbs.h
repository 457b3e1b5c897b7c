// Connections that closed objects handed back, kept for the next open of the same file: a new
// SQLite connection reads the whole schema first, and opening a mailbox opens several files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "libs/sqlite/db.h"

namespace plugins::modules::mailstorage::maildir {

// A connection is handed out again only while the file at its path is the one it has open;
// since it holds that file open, no other file can take the file's identity meanwhile. The
// newest connections are kept, at most `max`, none longer than `keep`.
class IdleDbs {
 public:
  IdleDbs(size_t max, std::chrono::seconds keep) : max_(max), keep_(keep) {}

  // The kept connection to the file `st` describes at `path`, or none. Connections kept for
  // an earlier file at the same path are closed.
  std::unique_ptr<sqlite::Db> Take(const std::string& path, const struct stat& st);
  void Put(std::string path, dev_t dev, ino_t ino, std::unique_ptr<sqlite::Db> db);

 private:
  struct Entry {
    std::string path;
    dev_t dev;
    ino_t ino;
    std::unique_ptr<sqlite::Db> db;
    std::chrono::steady_clock::time_point since;
  };
  const size_t max_;
  const std::chrono::seconds keep_;
  std::mutex mu_;
  std::list<Entry> entries_;  // newest first
};

// Whether the connection is outside any transaction and no statement of it is running: only
// then may another object take it over.
bool Quiet(sqlite::Db& db);

}  // namespace plugins::modules::mailstorage::maildir
