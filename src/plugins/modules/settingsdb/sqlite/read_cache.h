// Answers of reads made through views (settings_reads.h), kept for the whole process while
// nothing is committed to the file. A settings read of its own transaction on a pooled
// connection costs a lock and a look at the file each time, and every SMTP transaction and
// every delivery reads some twenty keys; kept answers cost a lookup in memory.
//
// Freshness is checked once per view: a connection of the cache's own asks the file for its
// data version, which moves whenever any other connection commits (a pooled one of this
// process, ostelctl, anything else opening the file). When it moved, every answer is
// dropped, so a view reads what the file held when the view began, or newer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/osteltypes/settings_reads.h"
#include "libs/sqlite/db.h"

namespace plugins::modules::settingsdb::sqlite {

class ReadCache {
 public:
  // Past this many answers the cache starts over: membership tests are kept per value asked
  // about (a client's address, say), and nothing else would bound them between commits.
  static constexpr size_t kMaxAnswers = 4096;

  // watch: a connection to the file that the cache alone uses, and only to ask.
  explicit ReadCache(std::unique_ptr<::sqlite::Db> watch);

  // Drops the answers when the file changed since the last check. False when the file
  // could not be asked (its answers must not be used then).
  bool Check();
  // Drops every answer (after a write through this process, which its writer's view reads
  // back before any new check).
  void Drop();

  struct Answers {
    std::shared_ptr<osteltypes::SettingsReads> kept;
    uint64_t generation = 0;
  };
  Answers Current() const;
  // Runs keep on the answers of `generation` if no drop came since: an answer read from the
  // file before a drop may be older than the change that caused it, so it is not kept.
  void Keep(uint64_t generation, const std::function<void(osteltypes::SettingsReads&)>& keep);

  commerr::Error Close();

 private:
  void DropLocked();  // mu_ held

  std::mutex watch_mu_;  // guards watch_ and version_
  std::unique_ptr<::sqlite::Db> watch_;
  std::optional<int64_t> version_;
  mutable std::mutex mu_;  // guards kept_ and generation_
  std::shared_ptr<osteltypes::SettingsReads> kept_;
  uint64_t generation_ = 0;
};

}  // namespace plugins::modules::settingsdb::sqlite
