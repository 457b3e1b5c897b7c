#include "plugins/modules/settingsdb/sqlite/read_cache.h"

namespace plugins::modules::settingsdb::sqlite {

ReadCache::ReadCache(std::unique_ptr<::sqlite::Db> watch)
    : watch_(std::move(watch)), kept_(std::make_shared<osteltypes::SettingsReads>()) {}

bool ReadCache::Check() {
  std::lock_guard wl(watch_mu_);
  if (!watch_) return false;
  // Its own read transaction: the statement is reset when the handle goes, so the
  // connection holds no snapshot between checks.
  auto st = watch_->Cached("pragma data_version");
  if (!st) return false;
  auto row = st->Step();
  if (!row || !*row) return false;
  int64_t version = st->Int(0);
  if (version_ != version) {
    // Under watch_mu_: a view checked after this one finds the answers already dropped.
    std::lock_guard lk(mu_);
    DropLocked();
    version_ = version;
  }
  return true;
}

void ReadCache::Drop() {
  std::lock_guard lk(mu_);
  DropLocked();
}

void ReadCache::DropLocked() {
  kept_ = std::make_shared<osteltypes::SettingsReads>();
  ++generation_;
}

ReadCache::Answers ReadCache::Current() const {
  std::lock_guard lk(mu_);
  return {kept_, generation_};
}

void ReadCache::Keep(uint64_t generation,
                     const std::function<void(osteltypes::SettingsReads&)>& keep) {
  std::lock_guard lk(mu_);
  if (generation != generation_) return;
  if (kept_->Size() >= kMaxAnswers) DropLocked();
  keep(*kept_);
}

commerr::Error ReadCache::Close() {
  std::lock_guard wl(watch_mu_);
  if (!watch_) return {};
  commerr::Error err = watch_->Close();
  watch_.reset();
  return err;
}

}  // namespace plugins::modules::settingsdb::sqlite
