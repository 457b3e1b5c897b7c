#include "plugins/modules/mailstorage/maildir/cur_listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace plugins::modules::mailstorage::maildir {

namespace {

// Folders whose listings are kept; the least recently used goes first.
constexpr size_t kKeptListings = 64;
// How long a directory must have been unchanged before its listing is kept (see the header).
constexpr long kFineSettleNs = 50'000'000;
constexpr time_t kCoarseSettleSeconds = 2;

std::string_view MidOf(std::string_view name) { return name.substr(0, name.find(':')); }

// Whether the flag letters of a message file name ("<mid>:2,<letters>") hold letter.
bool HasLetter(std::string_view name, char letter) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view info = name.substr(colon + 1);
  const size_t comma = info.find(',');
  if (comma == std::string_view::npos) return false;
  info.remove_prefix(comma + 1);
  return info.substr(0, info.find(',')).find(letter) != std::string_view::npos;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// What the process keeps of one cur directory.
struct Kept {
  // The listing ListCur serves while the directory provably did not change.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::shared_ptr<const CurListing> listing;
  // The name hints: the newest listing read (begun when the notes' count was base_seq) and
  // the names noted since, by message id, each with its count.
  std::shared_ptr<const CurListing> base;
  uint64_t base_seq = 0;
  std::unordered_map<std::string, std::pair<std::string, uint64_t>> notes;
  std::unordered_set<std::string> deleted_notes;  // ids of the notes whose names hold T
  bool merging = false;                           // the notes are being made into a listing
};

class Cache {
 public:
  std::shared_ptr<const CurListing> Get(const std::string& cur, const struct stat& st) {
    std::lock_guard lk(mu_);
    Kept* k = Find(cur);
    if (!k || !k->listing || k->dev != st.st_dev || k->ino != st.st_ino ||
        k->mtime.tv_sec != st.st_mtim.tv_sec || k->mtime.tv_nsec != st.st_mtim.tv_nsec)
      return nullptr;
    return k->listing;
  }
  void Put(const std::string& cur, const struct stat& st,
           std::shared_ptr<const CurListing> listing) {
    std::lock_guard lk(mu_);
    Kept& k = Entry(cur);
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.mtime = st.st_mtim;
    k.listing = std::move(listing);
  }
  void Drop(const std::string& cur) {
    std::lock_guard lk(mu_);
    if (Kept* k = Find(cur)) k->listing = nullptr;
  }

  // The count of the notes made so far: a listing begun now holds every name noted up to it.
  uint64_t Seq() {
    std::lock_guard lk(mu_);
    return seq_;
  }
  // A listing begun at seq becomes the base of the hints unless a later one is already.
  void Install(const std::string& cur, std::shared_ptr<const CurListing> listing, uint64_t seq) {
    std::lock_guard lk(mu_);
    Kept& k = Entry(cur);
    k.merging = false;
    if (k.base && seq < k.base_seq) return;
    k.base = std::move(listing);
    k.base_seq = seq;
    std::erase_if(k.notes, [&](const auto& n) {
      if (n.second.second > seq) return false;
      k.deleted_notes.erase(n.first);
      return true;
    });
  }
  // Notes a name; true when the notes are to be made into a listing (Merge). A folder
  // nobody looked at gets no notes: its first look reads cur anyway, and a stream of
  // deliveries to many mailboxes must not push out the folders being read.
  bool Note(const std::string& cur, std::string_view mid, std::string_view name) {
    std::lock_guard lk(mu_);
    Kept* kept = Find(cur);
    if (!kept) return false;
    Kept& k = *kept;
    auto [at, added] = k.notes.try_emplace(std::string(mid));
    at->second.first.assign(name);
    at->second.second = ++seq_;
    if (HasLetter(name, 'T'))
      k.deleted_notes.insert(at->first);
    else if (!added)
      k.deleted_notes.erase(at->first);
    // Notes past half the listing's size become a listing of their own with it, made from
    // memory (a cost spread over as many changes as it holds names). Without a listing they
    // go beyond a bound: the next look reads cur.
    if (!k.base) {
      if (k.notes.size() > kMinNotes) {
        k.notes.clear();
        k.deleted_notes.clear();
      }
      return false;
    }
    if (k.merging || k.notes.size() <= std::max(kMinNotes, k.base->size() / 2)) return false;
    k.merging = true;
    return true;
  }
  void Merge(const std::string& cur) {
    std::shared_ptr<const CurListing> base;
    std::vector<std::pair<std::string, std::string>> changes;
    uint64_t seq = 0;
    {
      std::lock_guard lk(mu_);
      Kept* k = Find(cur);
      if (!k) return;
      if (!k->base) {
        k->merging = false;
        return;
      }
      base = k->base;
      seq = seq_;
      changes.reserve(k->notes.size());
      for (const auto& [mid, note] : k->notes) changes.emplace_back(mid, note.first);
    }
    Install(cur, CurListing::Changed(base.get(), changes), seq);
  }
  std::optional<std::vector<std::string>> Deleted(const std::string& cur) {
    std::lock_guard lk(mu_);
    Kept* k = Find(cur);
    if (!k || !k->base) return std::nullopt;
    std::vector<std::string> out;
    for (uint32_t i : k->base->Deleted()) {
      std::string_view name = k->base->NameAt(i);
      if (!k->notes.contains(std::string(MidOf(name)))) out.emplace_back(name);
    }
    for (const auto& mid : k->deleted_notes) out.push_back(k->notes.at(mid).first);
    return out;
  }
  NameHint Hint(const std::string& cur, std::string_view mid) {
    std::shared_ptr<const CurListing> base;
    {
      std::lock_guard lk(mu_);
      Kept* k = Find(cur);
      if (!k) return {};
      if (auto n = k->notes.find(std::string(mid)); n != k->notes.end()) {
        if (n->second.first.empty()) return {NameHint::kRemoved, {}};
        return {NameHint::kName, n->second.first};
      }
      base = k->base;
    }
    // A listing is never changed once made: it is read outside the lock.
    std::string_view name = base ? base->Find(mid) : std::string_view();
    if (name.empty()) return {};
    return {NameHint::kName, std::string(name)};
  }

 private:
  // Notes kept without a listing, or beside a small one.
  static constexpr size_t kMinNotes = 4096;

  Kept* Find(const std::string& cur) {
    auto it = kept_.find(cur);
    if (it == kept_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.second);
    return &it->second.first;
  }
  Kept& Entry(const std::string& cur) {
    if (Kept* k = Find(cur)) return *k;
    order_.push_front(cur);
    Kept& k = kept_.emplace(cur, std::make_pair(Kept{}, order_.begin())).first->second.first;
    while (kept_.size() > kKeptListings) {
      kept_.erase(order_.back());
      order_.pop_back();
    }
    return k;
  }

  std::mutex mu_;
  uint64_t seq_ = 0;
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

void CurListing::Add(std::string_view name) {
  starts_.push_back(static_cast<uint32_t>(names_.size()));
  names_.append(name);
  names_.push_back('\0');
}

void CurListing::Finish() {
  // By message id, then by name: the first name of an id is the one that counts.
  const char* base = names_.data();
  std::sort(starts_.begin(), starts_.end(), [base](uint32_t a, uint32_t b) {
    std::string_view x(base + a), y(base + b);
    std::string_view mx = MidOf(x), my = MidOf(y);
    return mx != my ? mx < my : x < y;
  });
  starts_.erase(std::unique(starts_.begin(), starts_.end(),
                            [base](uint32_t a, uint32_t b) {
                              return MidOf(base + a) == MidOf(base + b);
                            }),
                starts_.end());
  names_.shrink_to_fit();
  starts_.shrink_to_fit();
  size_t slots = 1;
  while (slots < 2 * starts_.size()) slots *= 2;
  slots_.assign(slots, 0);
  base = names_.data();  // the names may have moved
  for (size_t i = 0; i < starts_.size(); ++i) {
    size_t at = std::hash<std::string_view>{}(MidOf(base + starts_[i])) & (slots - 1);
    while (slots_[at] != 0) at = (at + 1) & (slots - 1);
    slots_[at] = static_cast<uint32_t>(i + 1);
    if (HasLetter(base + starts_[i], 'T')) deleted_.push_back(static_cast<uint32_t>(i));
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
    out->Add(n);
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0)
    return commerr::Err(commerr::New(fmt::format("read {}: {}", cur, std::strerror(read_err))));
  out->Finish();
  return std::shared_ptr<const CurListing>(std::move(out));
}

std::shared_ptr<const CurListing> CurListing::Changed(
    const CurListing* base, const std::vector<std::pair<std::string, std::string>>& changes) {
  auto out = std::make_shared<CurListing>();
  std::unordered_set<std::string_view> changed;
  for (const auto& [mid, name] : changes) changed.insert(mid);
  if (base) {
    out->names_.reserve(base->names_.size());
    for (size_t i = 0; i < base->size(); ++i)
      if (!changed.contains(MidOf(base->NameAt(i)))) out->Add(base->NameAt(i));
  }
  for (const auto& [mid, name] : changes)
    if (!name.empty()) out->Add(name);
  out->Finish();
  return out;
}

commerr::Result<std::shared_ptr<const CurListing>> ReadCur(const std::string& cur) {
  const uint64_t seq = Shared().Seq();
  auto fresh = CurListing::Read(cur);
  if (fresh) Shared().Install(cur, *fresh, seq);
  return fresh;
}

NameHint HintOf(const std::string& cur, std::string_view mid) { return Shared().Hint(cur, mid); }

void NoteName(const std::string& cur, std::string_view mid, std::string_view name) {
  if (Shared().Note(cur, mid, name)) Shared().Merge(cur);
}

commerr::Result<bool> CurHolds(const std::string& cur, std::string_view mid,
                               std::string_view name) {
  const auto exists = [&](std::string_view file) -> commerr::Result<bool> {
    const std::string path = cur + "/" + std::string(file);
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return commerr::Err(commerr::New(fmt::format("stat {}: {}", path, std::strerror(errno))));
  };
  if (!name.empty())
    if (auto there = exists(name); !there || *there) return there;
  const NameHint hint = HintOf(cur, mid);
  if (hint.kind == NameHint::kRemoved) return false;
  if (hint.kind == NameHint::kName && hint.name != name)
    if (auto there = exists(hint.name); there && *there) return true;
  for (int reading = 0; reading < 3; ++reading) {
    auto files = ReadCur(cur);
    if (!files) return commerr::Err(files.error());
    if (std::string_view found = (*files)->Find(mid); !found.empty()) {
      NoteName(cur, mid, found);
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> DeletedNames(const std::string& cur) {
  return Shared().Deleted(cur);
}

commerr::Result<std::shared_ptr<const CurListing>> ListCur(const std::string& cur) {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  struct stat st{};
  if (::stat(cur.c_str(), &st) != 0)
    return commerr::Err(commerr::New(fmt::format("stat {}: {}", cur, std::strerror(errno))));
  if (auto kept = Shared().Get(cur, st)) return kept;
  auto fresh = ReadCur(cur);
  if (!fresh) return fresh;
  timespec settled = st.st_mtim;
  if (st.st_mtim.tv_nsec != 0) {
    settled.tv_nsec += kFineSettleNs;
    if (settled.tv_nsec >= 1000000000) settled.tv_sec += 1, settled.tv_nsec -= 1000000000;
  } else {
    settled.tv_sec += kCoarseSettleSeconds;
  }
  if (Before(settled, began))
    Shared().Put(cur, st, *fresh);
  else
    Shared().Drop(cur);
  return fresh;
}

}  // namespace plugins::modules::mailstorage::maildir
