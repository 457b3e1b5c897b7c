// Flags: their names map to the letters of the message file names (the index keeps the
// map), and each change renames the file; STORE changes a whole message set, syncing cur
// once at its end.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "libs/durable/durable.h"
#include "libs/helpers/text.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;
using osteltypes::ValueAndError;

namespace {

// The message id a message file name starts with.
std::string_view MidOfName(std::string_view name) { return name.substr(0, name.find(':')); }

// The letters of a message file name, as ParseMsgName takes them apart, without copies.
std::string_view LettersOf(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view info = name.substr(colon + 1);
  const size_t comma = info.find(',');
  if (comma == std::string_view::npos) return {};
  info.remove_prefix(comma + 1);
  return info.substr(0, info.find(','));
}

// The letters a change leaves of had, sorted, in now: op '+' adds letters, '-' removes
// them, '=' makes them exactly letters. Returns the number of letters removed plus added.
int ChangedLetters(std::string_view had, char op, std::string_view letters, std::string& now) {
  now.clear();
  if (op != '=')
    for (char l : had)
      if ((op == '+' || letters.find(l) == std::string_view::npos) &&
          now.find(l) == std::string::npos)
        now += l;
  if (op != '-')
    for (char l : letters)
      if (now.find(l) == std::string::npos) now += l;
  int changes = 0;
  for (char l : had)
    if (now.find(l) == std::string::npos) ++changes;
  for (char l : now)
    if (had.find(l) == std::string_view::npos) ++changes;
  std::sort(now.begin(), now.end());
  return changes;
}

// One message of a STORE between its index row and its answer.
struct Pending {
  ImapMsgInfo info;
  Error error;                  // the reading of the rows failed here: the command's last value
  std::string* path = nullptr;  // the file's path in info (a map node: it stays put)
  size_t base = 0;              // where its name starts
  int changes = 0;
  std::string now;     // the letters after the change
  std::string name;    // the new file name
  bool tried = false;  // renamed in cur (or failed with err) by a batch
  int err = 0;
};

// Renames the files of batches within cur, in the order they are handed over, on a thread
// of its own. The kernel's rename is most of a STORE over a large folder and takes the
// directory's lock, so one thread renames while the command's thread reads the next rows
// from the index and answers the batch before. A batch waits queued behind the one being
// renamed, so that the renames never wait for the command's thread to wake.
class Renamer {
 public:
  Renamer(int cur, std::string cur_path)
      : cur_(cur), cur_path_(std::move(cur_path)), thread_([this] { Run(); }) {}
  ~Renamer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void Start(std::vector<Pending>* batch) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(batch);
    }
    cv_.notify_all();
  }
  // Returns once the first count batches handed over are renamed.
  void WaitFor(size_t count) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return finished_ >= count; });
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<Pending>& batch = *queue_.front();
      lk.unlock();
      for (Pending& p : batch) {
        if (p.error || p.changes == 0) continue;
        p.tried = true;
        p.err = ::renameat(cur_, p.path->c_str() + p.base, cur_, p.name.c_str()) == 0 ? 0 : errno;
        if (p.err == 0) NoteName(cur_path_, MidOfName(p.name), p.name);
      }
      lk.lock();
      queue_.pop_front();
      ++finished_;
      cv_.notify_all();
    }
  }

  const int cur_;
  const std::string cur_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Pending>*> queue_;
  size_t finished_ = 0;
  bool stop_ = false;
  std::jthread thread_;  // last: it starts once the rest is made, and is joined first
};

class MaildirStoreFlagsIter final : public osteltypes::ImapStoreFlagsIter {
 public:
  MaildirStoreFlagsIter(std::shared_ptr<Folder> folder, FolderLock names,
                        std::unique_ptr<InfoIter> infos, std::string letters, bool uid,
                        bool silent, char op)
      : folder_(std::move(folder)),
        renames_(std::move(names)),
        infos_(std::move(infos)),
        letters_(std::move(letters)),
        uid_(uid),
        silent_(silent),
        op_(op),
        // Without it each file is renamed by its whole path.
        cur_fd_(::open(Join(folder_->path(), "cur").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~MaildirStoreFlagsIter() override {
    Land();
    renamer_.reset();
    if (cur_fd_ >= 0) ::close(cur_fd_);
  }
  Error Close(const ctx::Context&) override {
    Land();
    infos_->Close();
    renames_.reset();  // the renames are made: the sync needs no lock
    return std::exchange(renamed_, false) ? folder_->SyncCur() : Error();
  }
  bool Next(const ctx::Context& c) override {
    while (true) {
      if (at_ < landed_.size()) {
        auto v = Answer(c, landed_[at_++]);
        if (!v) continue;  // passed over
        cur_ = std::move(*v);
        // As with the rows' own failure, nothing follows a failed value.
        if (!cur_) done_ = true, landed_.clear();
        return true;
      }
      if (done_) return false;
      Advance();
    }
  }
  Result<osteltypes::ImapNumText> Val(const ctx::Context&) override { return std::move(cur_); }

 private:
  static constexpr size_t kBatch = 256;

  // The next batch to answer. A set of one batch is changed message by message as each is
  // reached; a larger one goes through the renamer, two batches ahead of the answers.
  void Advance() {
    landed_.clear();
    at_ = 0;
    if (!primed_) {
      Fill(landed_);
      if (exhausted_ || cur_fd_ < 0) {
        done_ = exhausted_;
        return;
      }
      primed_ = true;
      Launch(std::exchange(landed_, {}));
    }
    Refill();
    if (flying_.empty()) {
      done_ = true;
      return;
    }
    renamer_->WaitFor(++landed_count_);
    landed_ = std::move(flying_.front());
    flying_.pop_front();
    for (const Pending& p : landed_) renamed_ |= p.tried && p.err == 0;
    Refill();
  }

  // Keeps two batches with the renamer while rows are left.
  void Refill() {
    while (flying_.size() < 2 && !exhausted_) {
      std::vector<Pending> batch;
      Fill(batch);
      if (batch.empty()) return;
      Launch(std::move(batch));
    }
  }

  void Launch(std::vector<Pending> batch) {
    if (!renamer_) renamer_ = std::make_unique<Renamer>(cur_fd_, Join(folder_->path(), "cur"));
    // A deque keeps the batches where they are while others are added and taken.
    flying_.push_back(std::move(batch));
    renamer_->Start(&flying_.back());
    ++launched_;
  }

  // The batches in flight done, for a command that ends before their answers.
  void Land() {
    if (flying_.empty()) return;
    renamer_->WaitFor(launched_);
    for (const auto& batch : flying_)
      for (const Pending& p : batch) renamed_ |= p.tried && p.err == 0;
    flying_.clear();
    landed_count_ = launched_;
  }

  // The next rows of the set with the names their files get.
  void Fill(std::vector<Pending>& out) {
    out.clear();
    out.reserve(kBatch);
    while (out.size() < kBatch) {
      if (!infos_->Next()) {
        exhausted_ = true;
        return;
      }
      Pending& p = out.emplace_back();
      if (Error e = infos_->Failed()) {
        p.error = e;
        exhausted_ = true;
        return;
      }
      p.info = std::move(infos_->Val());
      auto path = p.info.Params.find("path");
      if (path == p.info.Params.end() || path->second.empty()) {
        p.error = Trace(ErrEmptyMessagePath);
        exhausted_ = true;
        return;
      }
      p.path = &path->second;
      p.base = p.path->rfind('/') + 1;  // 0 without a slash
      const std::string_view old_name = std::string_view(*p.path).substr(p.base);
      p.changes = ChangedLetters(LettersOf(old_name), op_, letters_, p.now);
      if (p.changes == 0) continue;
      const std::string_view mid = p.info.Mid.empty() ? old_name.substr(0, old_name.find(':'))
                                                      : std::string_view(p.info.Mid);
      p.name.reserve(mid.size() + 3 + p.now.size());
      p.name.assign(mid).append(":2,").append(p.now);
    }
  }

  // The answer of a message whose rename the renamer made, or that is changed here: one
  // not renamed yet, or whose file another session renamed or expunged since cur was
  // listed, which is changed again by its name now. None for a message passed over.
  std::optional<Result<osteltypes::ImapNumText>> Answer(const ctx::Context& c, Pending& p) {
    if (p.error) return Err(p.error);
    if (p.tried && p.err == 0) {
      p.path->replace(p.base, std::string::npos, p.name);
      return Text(p.info, p.changes, p.now);
    }
    if (p.tried && p.err != ENOENT) return Err(SysError("rename", *p.path, p.err));
    auto r = folder_->changeMsgLetters(c, p.info, op_, letters_, now_, cur_fd_);
    if (!r && commerr::Is(r.error(), ErrMessageGone)) return std::nullopt;
    if (!r) return Err(r.error());
    renamed_ |= *r > 0;
    return Text(p.info, *r, now_);
  }

  Result<osteltypes::ImapNumText> Text(const ImapMsgInfo& info, int changes,
                                       const std::string& now) {
    osteltypes::ImapNumText out{info.Num, info.Uid, ""};
    if (silent_ || changes == 0) return out;
    auto names = NamesText(now);
    if (!names) return Err(names.error());
    // A STORE over a whole folder answers every message: one allocation per line.
    char uid[24];
    const auto uid_end = std::to_chars(uid, uid + sizeof uid, info.Uid).ptr;
    out.text.reserve(sizeof "UID  FLAGS ()" + (uid_end - uid) + (*names)->size());
    if (uid_) out.text.append("UID ").append(uid, uid_end).append(" ");
    out.text.append("FLAGS (").append(**names).append(")");
    return out;
  }

  // The flag names of letters joined by spaces. A letter keeps its name once given, so the
  // text of each combination (a STORE meets few) is made once per command.
  Result<const std::string*> NamesText(const std::string& letters) {
    for (const auto& [l, text] : names_)
      if (l == letters) return &text;
    auto names = folder_->NamesOfLetters(letters);
    if (!names) return Err(names.error());
    names_.emplace_back(letters, fmt::format("{}", fmt::join(*names, " ")));
    return &names_.back().second;
  }

  std::shared_ptr<Folder> folder_;
  // Held from the reading of the set to the last rename: no other task renames a file of
  // cur meanwhile, so a file this command does not find in cur is really gone.
  std::optional<FolderLock> renames_;
  std::unique_ptr<InfoIter> infos_;
  std::string letters_;
  bool uid_;
  bool silent_;
  char op_;
  int cur_fd_;
  bool renamed_ = false;
  bool primed_ = false;
  bool exhausted_ = false;  // the rows of the set are all read
  bool done_ = false;
  std::deque<std::vector<Pending>> flying_;  // with the renamer, in order
  size_t launched_ = 0;                      // batches handed to the renamer
  size_t landed_count_ = 0;                  // and taken back
  std::vector<Pending> landed_;              // being answered
  size_t at_ = 0;
  std::string now_;  // the letters of a message changed here
  std::deque<std::pair<std::string, std::string>> names_;
  Result<osteltypes::ImapNumText> cur_ = osteltypes::ImapNumText{};
  std::unique_ptr<Renamer> renamer_;
};

}  // namespace

ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> Folder::GetStoreIter(
    const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& op,
    const std::string& flags, bool uid, bool silent) {
  std::vector<std::string> names;
  size_t start = 0;
  while (!flags.empty() && start <= flags.size()) {
    size_t sp = flags.find(' ', start);
    names.push_back(flags.substr(start, sp == std::string::npos ? sp : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // The names become letters once for the whole set; a new keyword gets its letter here,
  // before the lock: the index's write lock is never waited for under it.
  Error failed;
  std::string letters = flagNamesToSigns(c, names, &failed);
  if (failed) return {nullptr, failed};
  auto lock = Lock(LockFor::kNames);
  if (!lock) return {nullptr, Trace(lock.error())};
  auto it = InfoIter::New(c, set.text, *this, set.uids);
  if (!it) return {nullptr, Trace(it.error())};
  const char kind = op == "+" ? '+' : op == "-" ? '-' : '=';
  return {std::make_shared<MaildirStoreFlagsIter>(shared_from_this(), std::move(*lock),
                                                  std::move(*it), std::move(letters), uid,
                                                  silent, kind),
          {}};
}

Result<std::string> Folder::FlagNormalName(const ctx::Context&, const std::string& name) {
  auto sign = index_->FlagSign(name);
  if (!sign) return Err(sign.error());
  auto names = index_->FlagSignsNames();
  if (!names) return Err(names.error());
  return (*names)[*sign];
}

std::vector<std::string> Folder::NormalNames(const ctx::Context& c,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto normal = FlagNormalName(c, name);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      continue;
    }
    out.push_back(std::move(*normal));
  }
  return out;
}

std::string Folder::flagNamesToSigns(const ctx::Context& c, const std::vector<std::string>& names,
                                     Error* failed) {
  std::string letters;
  if (!index_) return letters;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto sign = index_->FlagSign(name);
    if (!sign && failed && !commerr::Is(sign.error(), ErrNoMoreSigns)) {
      *failed = Trace(sign.error());
      return letters;
    }
    if (!sign) {
      journal::Debug(c, Trace(commerr::Wrap(sign.error(), fmt::format("flag {} ignored: {}", name,
                                                                      sign.error().Text()))));
      continue;
    }
    if (letters.find(*sign) == std::string::npos) letters += *sign;
  }
  return letters;
}

Result<std::vector<std::string>> Folder::NamesOfLetters(std::string_view letters) {
  auto map = index_->SignNames();
  if (!map) return Err(map.error());
  for (char l : letters)
    if (!(*map)->contains(l)) {
      // A letter another connection gave meanwhile.
      map = index_->SignNames(true);
      if (!map) return Err(map.error());
      break;
    }
  std::vector<std::string> out;
  for (char l : letters)
    if (auto it = (*map)->find(l); it != (*map)->end()) out.push_back(it->second);
  return out;
}

Result<std::vector<std::string>> Folder::getMsgFlagNames(const ctx::Context&,
                                                         const ImapMsgInfo& info) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  return NamesOfLetters(ParseMsgName(BaseName(path)).letters);
}

Result<int> Folder::changeMsgLetters(const ctx::Context&, ImapMsgInfo& info, char op,
                                     std::string_view letters, std::string& now, int cur) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  // Called for every message of a STORE: the names are taken apart in place and the new
  // one is made in a buffer the thread keeps, so a change costs its rename and little else.
  thread_local std::string new_name;
  for (int attempt = 0;; ++attempt) {
    auto path_at = info.Params.find("path");
    if (path_at == info.Params.end() || path_at->second.empty())
      return commerr::Unexpected(ErrEmptyMessagePath);
    std::string& path = path_at->second;
    const size_t base = path.rfind('/') + 1;  // 0 without a slash
    const std::string_view old_name = std::string_view(path).substr(base);
    const int changes = ChangedLetters(LettersOf(old_name), op, letters, now);
    if (changes == 0) return 0;
    const std::string_view mid =
        info.Mid.empty() ? old_name.substr(0, old_name.find(':')) : std::string_view(info.Mid);
    new_name.assign(mid).append(":2,").append(now);
    // Within the open directory the kernel walks no path: a STORE over a large folder is
    // mostly these renames. The old name ends the path, so it is passed where it lies.
    const int renamed = cur >= 0
                            ? ::renameat(cur, path.c_str() + base, cur, new_name.c_str())
                            : std::rename(path.c_str(), (path.substr(0, base) + new_name).c_str());
    if (renamed != 0) {
      const int err = errno;
      // Another session renamed the file since cur was listed (its letters now count), or
      // expunged it.
      if (err == ENOENT) {
        if (!RefreshPath(*this, info)) return Err(ErrMessageGone);
        if (attempt < 3) continue;
      }
      return Err(SysError("rename", path, err));
    }
    NoteName(Join(path_, "cur"), mid, new_name);
    path.replace(base, std::string::npos, new_name);
    return changes;
  }
}

// Each change holds the names from its reading of the file's name to its rename: nobody
// renames the file meanwhile, and the path is brought up to date first.
Result<FolderLock> Folder::LockNamesOf(ImapMsgInfo& info) {
  auto lock = Lock(LockFor::kNames);
  if (!lock) return Err(lock.error());
  if (!RefreshPath(*this, info)) return Err(ErrMessageGone);
  return lock;
}

Result<std::pair<int, std::vector<std::string>>> Folder::setMsgFlagNames(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto lock = LockNamesOf(info);
  if (!lock) return Err(lock.error());
  std::vector<std::string> wanted;
  for (auto& normal : NormalNames(c, names))
    if (std::find(wanted.begin(), wanted.end(), normal) == wanted.end())
      wanted.push_back(std::move(normal));
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  int changes = 0;
  for (const auto& n : *current)
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) ++changes;
  for (const auto& n : wanted)
    if (std::find(current->begin(), current->end(), n) == current->end()) ++changes;
  if (changes == 0) return std::pair{0, std::move(*current)};
  std::string letters = flagNamesToSigns(c, wanted);
  std::sort(letters.begin(), letters.end());
  const std::string old_path = PathOf(info);
  std::string mid = info.Mid.empty() ? ParseMsgName(BaseName(old_path)).mid : info.Mid;
  const std::string new_path = Join(durable::DirOf(old_path), MsgFileName(mid, letters));
  if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
    return Err(SysError("rename", old_path, errno));
  NoteName(durable::DirOf(new_path), mid, BaseName(new_path));
  info.Params["path"] = new_path;
  auto now = getMsgFlagNames(c, info);
  if (!now) return Err(now.error());
  return std::pair{changes, std::move(*now)};
}

Result<std::pair<int, std::vector<std::string>>> Folder::addFlagNamesToMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto lock = LockNamesOf(info);
  if (!lock) return Err(lock.error());
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  std::vector<std::string> set = *current;
  for (auto& normal : NormalNames(c, names))
    if (std::find(set.begin(), set.end(), normal) == set.end()) set.push_back(std::move(normal));
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

Result<std::pair<int, std::vector<std::string>>> Folder::delFlagNamesFromMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto lock = LockNamesOf(info);
  if (!lock) return Err(lock.error());
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  const std::vector<std::string> gone = NormalNames(c, names);
  std::vector<std::string> set;
  for (const auto& n : *current)
    if (std::find(gone.begin(), gone.end(), n) == gone.end()) set.push_back(n);
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

}  // namespace plugins::modules::mailstorage::maildir
