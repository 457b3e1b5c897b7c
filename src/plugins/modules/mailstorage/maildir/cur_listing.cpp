#include "plugins/modules/mailstorage/maildir/cur_listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace plugins::modules::mailstorage::maildir {

namespace {

// Folders whose listings are kept; the least recently used goes first.
constexpr size_t kKeptListings = 64;
// How long a directory must have been unchanged before its listing is kept (see the header).
constexpr long kFineSettleNs = 50'000'000;
constexpr time_t kCoarseSettleSeconds = 2;

std::string_view MidOf(std::string_view name) { return name.substr(0, name.find(':')); }

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct Kept {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::shared_ptr<const CurListing> listing;
};

class Cache {
 public:
  std::shared_ptr<const CurListing> Get(const std::string& cur, const struct stat& st) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(cur);
    if (it == kept_.end()) return nullptr;
    const Kept& k = it->second.first;
    if (k.dev != st.st_dev || k.ino != st.st_ino || k.mtime.tv_sec != st.st_mtim.tv_sec ||
        k.mtime.tv_nsec != st.st_mtim.tv_nsec)
      return nullptr;
    order_.splice(order_.begin(), order_, it->second.second);
    return k.listing;
  }
  void Put(const std::string& cur, Kept k) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(cur);
    if (it != kept_.end()) {
      it->second.first = std::move(k);
      order_.splice(order_.begin(), order_, it->second.second);
      return;
    }
    order_.push_front(cur);
    kept_.emplace(cur, std::make_pair(std::move(k), order_.begin()));
    while (kept_.size() > kKeptListings) {
      kept_.erase(order_.back());
      order_.pop_back();
    }
  }
  void Drop(const std::string& cur) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(cur);
    if (it == kept_.end()) return;
    order_.erase(it->second.second);
    kept_.erase(it);
  }

 private:
  std::mutex mu_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::pair<Kept, std::list<std::string>::iterator>> kept_;
};

Cache& Shared() {
  static Cache* cache = new Cache();  // never destroyed: sessions may outlive static teardown
  return *cache;
}

}  // namespace

namespace {

// The order of the id a kept name starts with (up to ':' or its end) against mid, read
// without measuring the name first.
int CompareMid(const char* name, std::string_view mid) {
  for (size_t i = 0;; ++i) {
    const char ch = name[i];
    const bool name_done = ch == ':' || ch == '\0';
    if (i == mid.size()) return name_done ? 0 : 1;
    if (name_done) return -1;
    if (ch != mid[i])
      return static_cast<unsigned char>(ch) < static_cast<unsigned char>(mid[i]) ? -1 : 1;
  }
}

}  // namespace

std::string_view CurListing::Find(std::string_view mid) const {
  if (slots_.empty()) return {};
  const char* base = names_.data();
  const size_t mask = slots_.size() - 1;
  const size_t hash = std::hash<std::string_view>{}(mid);
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return {};
    const char* name = base + starts_[slot - 1];
    if (CompareMid(name, mid) == 0) return name;
  }
}

commerr::Result<std::shared_ptr<const CurListing>> CurListing::Read(const std::string& cur) {
  DIR* d = ::opendir(cur.c_str());
  if (!d) return commerr::Err(commerr::New(fmt::format("open {}: {}", cur, std::strerror(errno))));
  auto out = std::make_shared<CurListing>();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || e->d_type == DT_DIR) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      std::string p = cur + "/" + std::string(n);
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    out->starts_.push_back(static_cast<uint32_t>(out->names_.size()));
    out->names_.append(n);
    out->names_.push_back('\0');
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0)
    return commerr::Err(commerr::New(fmt::format("read {}: {}", cur, std::strerror(read_err))));
  // By message id, then by name: the first name of an id is the one that counts.
  const char* base = out->names_.data();
  std::sort(out->starts_.begin(), out->starts_.end(), [base](uint32_t a, uint32_t b) {
    std::string_view x(base + a), y(base + b);
    std::string_view mx = MidOf(x), my = MidOf(y);
    return mx != my ? mx < my : x < y;
  });
  out->starts_.erase(std::unique(out->starts_.begin(), out->starts_.end(),
                                 [base](uint32_t a, uint32_t b) {
                                   return MidOf(base + a) == MidOf(base + b);
                                 }),
                     out->starts_.end());
  out->names_.shrink_to_fit();
  out->starts_.shrink_to_fit();
  size_t slots = 1;
  while (slots < 2 * out->starts_.size()) slots *= 2;
  out->slots_.assign(slots, 0);
  base = out->names_.data();  // the names may have moved
  for (size_t i = 0; i < out->starts_.size(); ++i) {
    size_t at = std::hash<std::string_view>{}(MidOf(base + out->starts_[i])) & (slots - 1);
    while (out->slots_[at] != 0) at = (at + 1) & (slots - 1);
    out->slots_[at] = static_cast<uint32_t>(i + 1);
  }
  return std::shared_ptr<const CurListing>(std::move(out));
}

commerr::Result<std::shared_ptr<const CurListing>> ListCur(const std::string& cur) {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  struct stat st{};
  if (::stat(cur.c_str(), &st) != 0)
    return commerr::Err(commerr::New(fmt::format("stat {}: {}", cur, std::strerror(errno))));
  if (auto kept = Shared().Get(cur, st)) return kept;
  auto fresh = CurListing::Read(cur);
  if (!fresh) return fresh;
  timespec settled = st.st_mtim;
  if (st.st_mtim.tv_nsec != 0) {
    settled.tv_nsec += kFineSettleNs;
    if (settled.tv_nsec >= 1000000000) settled.tv_sec += 1, settled.tv_nsec -= 1000000000;
  } else {
    settled.tv_sec += kCoarseSettleSeconds;
  }
  if (Before(settled, began))
    Shared().Put(cur, Kept{st.st_dev, st.st_ino, st.st_mtim, *fresh});
  else
    Shared().Drop(cur);
  return fresh;
}

}  // namespace plugins::modules::mailstorage::maildir
