#include "plugins/modules/mailstorage/maildir/index.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "libs/durable/durable.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/mailstorage/maildir/idle_dbs.h"
#include "plugins/modules/mailstorage/maildir/index_tx.h"
#include "plugins/modules/mailstorage/maildir/migrate.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

const Error ErrNoMoreSigns = commerr::New("no more signs for new flag");
const Error ErrNoCondition = commerr::New("no condition");

namespace {

constexpr int64_t kVacuumEverySeconds = 43200;
// Delivery marks older than this are dropped by the vacuum.
constexpr int64_t kMarkKeepSeconds = 30 * 86400;
constexpr int kIndexCacheKiB = 64;

// The envelope and structure rows are a cache of what the message files hold: losing the
// last of them to a power cut costs one more parse, so their commits skip the log sync that
// every other write of the index pays. A log at synchronous NORMAL stays consistent, and the
// next synced commit makes these rows durable too. Inside a caller's transaction the
// caller's setting holds.
template <class F>
Error InCacheWrite(sqlite::Db& db, const char* name, F&& fn) {
  if (!sqlite3_get_autocommit(db.handle())) return InSavepoint(db, name, fn);
  if (Error e = db.Exec("PRAGMA synchronous = NORMAL")) return e;
  Error err = InSavepoint(db, name, fn);
  Error back = db.Exec("PRAGMA synchronous = FULL");
  return err ? err : back;
}

// Cache rows are written for messages read a moment before; another session may have
// expunged one since, and its row must not come back (nor fail the foreign key).
constexpr std::string_view kInsertEnvelope =
    "insert or ignore into envelope(info_id, data) select ?1, ?2 where exists (select 1 from "
    "info where uid = ?1)";

Result<int64_t> QueryInt(sqlite::Db& db, std::string_view sql) {
  auto st = db.Cached(sql);
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row ? st->Int(0) : 0;
}

// A UID as SQLite's integer, numbers past its range standing for its highest.
int64_t Clamp(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

uint32_t NewUidValidity() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d(1, UINT32_MAX);
  return d(rd);
}

// The one row of system (with a fresh UIDVALIDITY), the status row and the system flags,
// each only when its table is empty.
Error Seed(sqlite::Db& db, int64_t now) {
  auto n = QueryInt(db, "select count(*) from system");
  if (!n) return n.error();
  if (*n == 0) {
    auto st = db.Prepare("insert into system(uidvalidity, vacuum_time) values (?, ?)");
    if (!st) return st.error();
    if (Error e = st->BindAll(int64_t{NewUidValidity()}, now)) return e;
    if (Error e = st->Exec()) return e;
  }
  n = QueryInt(db, "select count(*) from num_uid_status_cache");
  if (!n) return n.error();
  if (*n == 0)
    if (Error e = db.Exec("insert into num_uid_status_cache default values")) return e;
  n = QueryInt(db, "select count(*) from flags");
  if (!n) return n.error();
  if (*n > 0) return {};
  for (const auto& [sign, name] : DefaultFlags()) {
    auto st = db.Cached("insert into flags(sign, name) values (?, ?)");
    if (!st) return st.error();
    if (Error e = st->BindAll(std::string(1, sign), name)) return e;
    if (Error e = st->Exec()) return e;
  }
  return {};
}

// SQLite's lower() changes ASCII letters only; the bound name is lowered the same way.
std::string AsciiLower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool IsBrokenFile(const Error& err) {
  std::string t = err.Text();
  return t.find(sqlite3_errstr(SQLITE_NOTADB)) != std::string::npos ||
         t.find(sqlite3_errstr(SQLITE_CORRUPT)) != std::string::npos;
}

// Connections to folder indexes that closed folder objects handed back; each serves one
// folder object at a time.
IdleDbs& IdleIndexes() {
  static IdleDbs conns(64, std::chrono::seconds(60));
  return conns;
}

}  // namespace

const std::vector<std::pair<char, std::string>>& DefaultFlags() {
  static const std::vector<std::pair<char, std::string>> flags = {
      {'D', "\\Draft"},    {'F', "\\Flagged"}, {'P', "$Forwarded"},
      {'R', "\\Answered"}, {'S', "\\Seen"},    {'T', "\\Deleted"}};
  return flags;
}

Result<std::unique_ptr<Index>> Index::OpenOnce(const std::string& path) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed)
    if (auto db = IdleIndexes().Take(path, before)) {
      std::unique_ptr<Index> idx(new Index(std::move(db)));
      idx->path_ = path;
      idx->dev_ = before.st_dev;
      idx->ino_ = before.st_ino;
      idx->reusable_ = true;
      return idx;
    }
  sqlite::Options o;
  o.busy_timeout = std::chrono::seconds(30);
  auto db = sqlite::Db::Open(path, o);
  if (!db) return Err(db.error());
  KeepLogFile(**db);
  std::unique_ptr<Index> idx(new Index(std::move(*db)));
  // The connection's file is known for sure only when the path named the same file before
  // and after the open.
  struct stat after {};
  if (existed && ::stat(path.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
      after.st_ino == before.st_ino) {
    idx->path_ = path;
    idx->dev_ = after.st_dev;
    idx->ino_ = after.st_ino;
    idx->reusable_ = true;
  }
  return idx;
}

Result<std::unique_ptr<Index>> Index::Open(const ctx::Context& c, const std::string& dir) {
  const std::string path = Join(dir, kInfoFile);
  const int64_t now = std::time(nullptr);
  struct stat opened {};
  const bool existed = ::stat(path.c_str(), &opened) == 0;
  auto idx = OpenOnce(path);
  if (idx) (*idx)->dir_ = dir;
  Error err = idx ? (*idx)->Prepare(c, now) : idx.error();
  if (!err) return idx;
  if (!IsBrokenFile(err)) return Err(err);
  if (idx) {
    (*idx)->reusable_ = false;
    (void)(*idx)->Close();  // broken already: the file is set aside below
  }
  journal::Debug(
      c, Trace(commerr::Wrap(err, fmt::format("index {} is broken: {}", path, err.Text()))));
  // Moved aside (kept for inspection) only while it is still the file this open found:
  // another task may have replaced it with a fresh index meanwhile. The files are the
  // truth and are indexed again.
  struct stat now_there {};
  if (existed && ::stat(path.c_str(), &now_there) == 0 && now_there.st_dev == opened.st_dev &&
      now_there.st_ino == opened.st_ino) {
    if (std::rename(path.c_str(), (path + ".broken").c_str()) != 0) return Err(err);
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
  }
  idx = OpenOnce(path);
  if (!idx) return Err(idx.error());
  (*idx)->dir_ = dir;
  if (Error e = (*idx)->Prepare(c, now)) return Err(e);
  return idx;
}

Error Index::Prepare(const ctx::Context& c, int64_t now) {
  sqlite::Db& db = *db_;
  if (Error err = Migrate(c, db, Schema::kIndex)) return err;
  // Every session keeps its folder's index open; a small page cache keeps an idle one small,
  // and pages read again come from the system's file cache, which all sessions share.
  if (Error err = db.Exec("PRAGMA cache_size = -" + std::to_string(kIndexCacheKiB))) return err;
  // One read for both: whether the index is seeded, and whether a whole check is due.
  auto st = db.Cached(
      "select (select count(*) from system) > 0 and (select count(*) from "
      "num_uid_status_cache) > 0 and (select count(*) from flags) > 0, "
      "exists (select 1 from full_check)");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  const bool seeded = *row && st->Int(0) != 0;
  full_check_ = *row && st->Int(1) != 0;
  *st = sqlite::Stmt();
  if (!seeded) {
    // Seeding checks and writes under the write lock, so two first opens of one folder
    // never both draw a UIDVALIDITY.
    auto tx = sqlite::Tx::Begin(db, sqlite::Tx::Mode::kImmediate);
    if (!tx) return tx.error();
    if (Error err = Seed(db, now)) return err;
    if (Error err = tx->Commit()) return err;
  }
  // Before the vacuum, which may drop the marks the moves go by.
  if (Error err = FinishMoves(c)) return err;
  return InfoVacuum(now);
}

Error Index::ArmFullCheck(std::string_view why) {
  auto st = db_->Cached(
      "insert into full_check(why) select ? where not exists (select 1 from full_check)");
  if (!st) return Trace(st.error());
  if (Error e = st->BindAll(std::string(why))) return Trace(e);
  if (Error e = st->Exec()) return Trace(e);
  return {};
}

Error Index::FullCheckDone() {
  if (Error e = db_->Exec("delete from full_check")) return Trace(e);
  full_check_ = false;
  return {};
}

Error Index::Close() {
  if (!db_) return {};
  if (reusable_ && Quiet(*db_)) {
    IdleIndexes().Put(path_, dev_, ino_, std::move(db_));
    return {};
  }
  Error err = db_->Close();
  db_.reset();
  return err ? Trace(err) : Error();
}

void Index::ReleaseCache() {
  if (db_) sqlite3_db_release_memory(db_->handle());
}

Result<uint64_t> Index::UidValidity() {
  auto v = QueryInt(*db_, "select uidvalidity from system limit 1");
  if (!v) return Err(v.error());
  return static_cast<uint64_t>(*v);
}

Result<int64_t> Index::MboxUsage() {
  auto v = QueryInt(*db_, "select bytes from usage");
  if (!v) return Err(v.error());
  return *v;
}

Result<FolderUsage> Index::Usage() {
  auto st = db_->Cached(
      "select (select uidvalidity from system limit 1), version, messages, bytes from usage");
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return Err(commerr::New("no usage row"));
  return FolderUsage{static_cast<uint64_t>(st->Int(0)), st->Int(1), st->Int(2), st->Int(3)};
}

Error Index::SetFolderUsage(const std::string& folder, const FolderUsage& u) {
  return InCacheWrite(*db_, "set_folder_usage", [&]() -> Error {
    auto st = db_->Cached(
        "insert into folder_usage(folder, uidvalidity, version, messages, bytes) "
        "values(?1, ?2, ?3, ?4, ?5) on conflict(folder) do update set "
        "uidvalidity = excluded.uidvalidity, version = excluded.version, "
        "messages = excluded.messages, bytes = excluded.bytes "
        "where excluded.uidvalidity <> folder_usage.uidvalidity "
        "or excluded.version > folder_usage.version");
    if (!st) return st.error();
    if (Error e = st->BindAll(folder, static_cast<int64_t>(u.uidvalidity), u.version, u.messages,
                              u.bytes))
      return e;
    return st->Exec();
  });
}

Error Index::RenameFolderUsage(const std::string& from, const std::string& to) {
  return InSavepoint(*db_, "rename_folder_usage", [&]() -> Error {
    auto st = db_->Cached("update or replace folder_usage set folder = ?2 where folder = ?1");
    if (!st) return st.error();
    if (Error e = st->BindAll(from, to)) return e;
    return st->Exec();
  });
}

Error Index::DropFolderUsage(const std::string& folder) {
  return InSavepoint(*db_, "drop_folder_usage", [&]() -> Error {
    auto st = db_->Cached("delete from folder_usage where folder = ?");
    if (!st) return st.error();
    if (Error e = st->BindAll(folder)) return e;
    return st->Exec();
  });
}

Error Index::ClearFolderUsage() {
  return InSavepoint(*db_, "clear_folder_usage",
                     [&]() -> Error { return db_->Exec("delete from folder_usage"); });
}

Error Index::SetLedgerComplete() {
  return InSavepoint(*db_, "ledger_complete", [&]() -> Error {
    return db_->Exec("update folder_usage_state set complete = 1");
  });
}

Result<std::optional<int64_t>> Index::MailboxBytes() {
  auto st = db_->Cached(
      "select (select complete from folder_usage_state), (select bytes from usage) + "
      "coalesce((select sum(bytes) from folder_usage), 0)");
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row || st->Int(0) == 0) return std::optional<int64_t>();
  return std::optional<int64_t>(st->Int(1));
}

Error Index::InfoVacuum(int64_t now) {
  auto last = QueryInt(*db_, "select vacuum_time from system limit 1");
  if (!last) return Trace(last.error());
  if (*last + kVacuumEverySeconds >= now) return {};
  // The renames into cur that the marks stand for (MoveIntoCur) are made durable before
  // any mark goes.
  if (Error err = durable::SyncDir(Join(dir_, "cur"))) return Trace(err);
  {
    // A mark is asked for only by the tries of an entry that is still queued, which the
    // queue gives up on long before this age.
    auto st = db_->Prepare("delete from delivery_marks where time < ?");
    if (!st) return Trace(st.error());
    if (Error err = st->BindAll(now - kMarkKeepSeconds)) return Trace(err);
    if (Error err = st->Exec()) return Trace(err);
  }
  if (Error err = db_->Exec("vacuum")) return Trace(err);
  auto st = db_->Prepare("update system set vacuum_time = ?");
  if (!st) return Trace(st.error());
  if (Error err = st->BindAll(now)) return Trace(err);
  if (Error err = st->Exec()) return Trace(err);
  return {};
}

Result<InfoRow> Index::GetInfo(const std::string& mid, const std::string& path) {
  InfoRow out;
  if (Error err = InSavepoint(*db_, "get_info", [&]() -> Error {
        {
          auto st = db_->Cached("select uid, time, size from info where mid = ?");
          if (!st) return st.error();
          if (Error e = st->BindAll(mid)) return e;
          auto row = st->Step();
          if (!row) return row.error();
          if (*row) {
            out = {static_cast<uint64_t>(st->Int(0)), st->Int(1), st->Int(2)};
            return {};
          }
        }
        struct stat sb {};
        if (::stat(path.c_str(), &sb) != 0) {
          if (errno == ENOENT) return {};  // expunged since cur was listed
          return commerr::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
        }
        auto secs = MidSeconds(mid);
        if (!secs) return secs.error();
        auto uid = AddInfo(mid, *secs, sb.st_size, path);
        if (!uid) return uid.error();
        out = {*uid, *secs, sb.st_size, *uid != 0};
        return {};
      }))
    return Err(err);
  return out;
}

Result<uint64_t> Index::MsgCount() {
  if (UidsKept()) return kept_uids_.runs->size();
  // Kept with each change: counting the rows would cost each open as much as the folder is long.
  auto v = QueryInt(*db_, "select messages from usage");
  if (!v) return Err(v.error());
  return static_cast<uint64_t>(*v);
}

Result<uint64_t> Index::UidOf(const std::string& mid) {
  auto st = db_->Cached("select uid from info where mid = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(mid)) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row ? static_cast<uint64_t>(st->Int(0)) : 0;
}

Result<std::optional<std::string>> Index::GetMsgEnvelope(uint64_t uid) {
  auto st = db_->Cached("select data from envelope where info_id = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(static_cast<int64_t>(uid))) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

Error Index::SetMsgEnvelope(uint64_t uid, const std::string& data) {
  return InCacheWrite(*db_, "set_envelope", [&]() -> Error {
    auto st = db_->Cached(kInsertEnvelope);
    if (!st) return st.error();
    if (Error e = st->BindAll(static_cast<int64_t>(uid), data)) return e;
    return st->Exec();
  });
}

Result<std::optional<osteltypes::ImapBodyTexts>> Index::GetMsgStruct(uint64_t uid) {
  auto st = db_->Cached("select short, full from structure where info_id = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(static_cast<int64_t>(uid))) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<osteltypes::ImapBodyTexts>();
  return std::optional<osteltypes::ImapBodyTexts>({st->Text(0), st->Text(1)});
}

Error Index::SetMsgStruct(uint64_t uid, const std::string& body, const std::string& bodystructure) {
  return InCacheWrite(*db_, "set_structure", [&]() -> Error {
    // Not for a message another session expunged since it was read.
    auto st = db_->Cached(
        "insert or ignore into structure(info_id, short, full) select ?1, ?2, ?3 where "
        "exists (select 1 from info where uid = ?1)");
    if (!st) return st.error();
    if (Error e = st->BindAll(static_cast<int64_t>(uid), body, bodystructure)) return e;
    return st->Exec();
  });
}

Result<uint64_t> Index::UidNext() {
  auto v = QueryInt(*db_, "select seq from sqlite_sequence where name='info'");
  if (!v) return Err(v.error());
  return static_cast<uint64_t>(*v) + 1;
}

Result<std::set<uint64_t>> Index::GetValidUidsByCondition(
    const std::vector<uint64_t>& uids, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  if (uids.empty() && ranges.empty()) return Err(ErrNoCondition);
  std::vector<std::string> parts;
  if (!uids.empty()) {
    std::string p = "uid in (?";
    for (size_t i = 1; i < uids.size(); ++i) p += ",?";
    parts.push_back(p + ")");
  }
  if (!ranges.empty()) {
    std::string p = "(uid >= ? and uid <= ?)";
    for (size_t i = 1; i < ranges.size(); ++i) p += " or (uid >= ? and uid <= ?)";
    parts.push_back(p);
  }
  auto st = db_->Prepare(fmt::format("select uid from info where {}", fmt::join(parts, " or ")));
  if (!st) return Err(st.error());
  int idx = 0;
  for (uint64_t u : uids)
    if (Error e = st->Bind(++idx, static_cast<int64_t>(u))) return Err(e);
  for (auto [a, b] : ranges) {
    if (Error e = st->Bind(++idx, static_cast<int64_t>(a))) return Err(e);
    if (Error e = st->Bind(++idx, static_cast<int64_t>(b))) return Err(e);
  }
  std::set<uint64_t> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    out.insert(static_cast<uint64_t>(st->Int(0)));
  }
  return out;
}

Result<bool> Index::IsNumUidMapCacheValid(uint64_t count, uint64_t uid_next) {
  auto st =
      db_->Cached("select count() from num_uid_status_cache where msg_count = ? and uid_next = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(static_cast<int64_t>(count), static_cast<int64_t>(uid_next)))
    return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row && st->Int(0) > 0;
}

// One savepoint for the three steps: a map half rebuilt is never seen.
Error Index::RebuildNumUidCache(uint64_t count, uint64_t uid_next) {
  return InSavepoint(*db_, "rebuild_num_uid", [&]() -> Error {
    if (Error e = db_->Exec("delete from num_uid_map")) return e;
    if (Error e = db_->Exec("insert into num_uid_map(num, uid) select row_number() over (order "
                            "by uid) as num,uid from info"))
      return e;
    if (Error e = db_->Exec("delete from num_uid_status_cache")) return e;
    auto st = db_->Cached("insert into num_uid_status_cache(msg_count, uid_next) values(?, ?)");
    if (!st) return st.error();
    if (Error e = st->BindAll(static_cast<int64_t>(count), static_cast<int64_t>(uid_next)))
      return e;
    return st->Exec();
  });
}

Result<std::vector<std::pair<uint64_t, std::string>>> Index::UidsMids() {
  auto st = db_->Cached("select uid, mid from info order by uid");
  if (!st) return Err(st.error());
  std::vector<std::pair<uint64_t, std::string>> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    out.emplace_back(static_cast<uint64_t>(st->Int(0)), st->Text(1));
  }
  return out;
}

bool Index::UidsKept() {
  auto version = QueryInt(*db_, "PRAGMA data_version");
  const int64_t own = sqlite3_total_changes64(db_->handle());
  if (!version) {
    kept_uids_ = {};
    uids_key_ = {-1, -1};
    return false;
  }
  if (kept_uids_.runs && *version == kept_uids_.data_version && own == kept_uids_.own_changes)
    return true;
  // The key is read before the rows, so that a commit landing meanwhile fails the next check;
  // the runs kept stay, as what the next reading starts from.
  uids_key_ = {*version, own};
  return false;
}

namespace {

// Kept runs beyond this many are read afresh at each change instead (a folder whose UIDs
// are that scattered costs a connection about 24 bytes a run).
constexpr size_t kKeptRuns = 1 << 16;

}  // namespace

Result<std::shared_ptr<const osteltypes::UidRuns>> Index::UidRunsSince(const KeptUids& kept,
                                                                       int64_t expunged,
                                                                       uint64_t uid_next) {
  std::shared_ptr<const osteltypes::UidRuns> none;
  if (!kept.runs || expunged < kept.expunged || uid_next < kept.uid_next) return none;
  // The oldest entry must follow the last one the runs hold, or some are gone.
  auto oldest = QueryInt(*db_, "select coalesce(min(seq), 0) from expunged");
  if (!oldest) return Err(oldest.error());
  if (expunged > kept.expunged && *oldest > kept.expunged + 1) return none;
  std::vector<uint64_t> gone;
  if (expunged > kept.expunged) {
    auto st = db_->Cached("select uid from expunged where seq > ? order by uid");
    if (!st) return Err(st.error());
    if (Error e = st->BindAll(kept.expunged)) return Err(e);
    while (true) {
      auto row = st->Step();
      if (!row) return Err(row.error());
      if (!*row) break;
      gone.push_back(static_cast<uint64_t>(st->Int(0)));
    }
  }
  auto runs = std::make_shared<osteltypes::UidRuns>(
      gone.empty() ? *kept.runs : kept.runs->Without(gone));
  if (uid_next > kept.uid_next) {
    auto st = db_->Cached("select uid from info where uid >= ? order by uid");
    if (!st) return Err(st.error());
    if (Error e = st->BindAll(Clamp(kept.uid_next))) return Err(e);
    while (true) {
      auto row = st->Step();
      if (!row) return Err(row.error());
      if (!*row) break;
      runs->Append(static_cast<uint64_t>(st->Int(0)));
    }
  }
  // The count the triggers keep tells whether anything was missed.
  auto count = QueryInt(*db_, "select messages from usage");
  if (!count) return Err(count.error());
  if (static_cast<uint64_t>(*count) != runs->size()) return none;
  return std::shared_ptr<const osteltypes::UidRuns>(std::move(runs));
}

Result<std::shared_ptr<const osteltypes::UidRuns>> Index::UidRuns() {
  if (UidsKept()) return kept_uids_.runs;
  const auto [version, own] = uids_key_;
  // One snapshot for the runs and what they were read with.
  auto snapshot = sqlite::Savepoint::Begin(*db_, "uid_runs");
  if (!snapshot) return Err(snapshot.error());
  auto expunged = QueryInt(*db_, "select coalesce(max(seq), 0) from expunged");
  if (!expunged) return Err(expunged.error());
  auto next = UidNext();
  if (!next) return Err(next.error());
  auto runs = UidRunsSince(kept_uids_, *expunged, *next);
  if (!runs) return Err(runs.error());
  if (!*runs) {
    auto st = db_->Cached("select uid from info order by uid");
    if (!st) return Err(st.error());
    auto all = std::make_shared<osteltypes::UidRuns>();
    while (true) {
      auto row = st->Step();
      if (!row) return Err(row.error());
      if (!*row) break;
      all->Append(static_cast<uint64_t>(st->Int(0)));
    }
    *runs = std::move(all);
  }
  if (Error e = snapshot->Release()) return Err(e);
  // Kept only while they stay small enough; the sessions that select the folder share them.
  if (version >= 0 && (*runs)->runs() <= kKeptRuns)
    kept_uids_ = {version, own, *runs, *next, *expunged};
  else
    kept_uids_ = {};
  return *runs;
}

Result<std::vector<uint64_t>> Index::Uids() {
  auto runs = UidRuns();
  if (!runs) return Err(runs.error());
  return (*runs)->All();
}

Error Index::EachUidMid(const std::function<bool(uint64_t, std::string_view)>& each) {
  auto st = db_->Cached("select uid, mid from info order by uid");
  if (!st) return Trace(st.error());
  while (true) {
    auto row = st->Step();
    if (!row) return Trace(row.error());
    if (!*row || !each(static_cast<uint64_t>(st->Int(0)), st->Text(1))) break;
  }
  return {};
}

Result<bool> Index::HasMessages() {
  auto v = QueryInt(*db_, "select exists(select 1 from info)");
  if (!v) return Err(v.error());
  return *v != 0;
}

Result<std::vector<MsgRow>> Index::Rows(uint64_t lo, uint64_t hi, size_t limit, bool envelope,
                                        bool search) {
  std::string sql = fmt::format(
      "select i.uid, i.mid, i.time, i.size, {}, {} from info i{}{} where i.uid >= ? and i.uid "
      "<= ? order by i.uid limit ?",
      envelope ? "e.data" : "null", search ? "s.fields" : "null",
      envelope ? " left join envelope e on e.info_id = i.uid" : "",
      search ? " left join search_header s on s.info_id = i.uid" : "");
  auto st = db_->Cached(sql);
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(Clamp(lo), Clamp(hi), Clamp(limit))) return Err(e);
  std::vector<MsgRow> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    MsgRow r{static_cast<uint64_t>(st->Int(0)), st->Text(1), st->Int(2), st->Int(3), {}, {}};
    if (!st->IsNull(4)) r.envelope = st->Text(4);
    if (!st->IsNull(5)) r.search = st->Text(5);
    out.push_back(std::move(r));
  }
  return out;
}

Result<uint64_t> Index::CountBetween(uint64_t after, uint64_t before) {
  if (before <= after + 1) return uint64_t{0};
  // Counting the rows would cost as much as the UIDs below before.
  auto runs = UidRuns();
  if (!runs) return Err(runs.error());
  return (*runs)->CountUpTo(before - 1) - (*runs)->CountUpTo(after);
}

Error Index::SetCacheRows(const std::vector<std::pair<uint64_t, std::string>>& envelopes,
                          const std::vector<std::pair<uint64_t, std::string>>& search) {
  if (envelopes.empty() && search.empty()) return {};
  return InCacheWrite(*db_, "set_cache_rows", [&]() -> Error {
    for (const auto& [uid, data] : envelopes) {
      auto st = db_->Cached(kInsertEnvelope);
      if (!st) return st.error();
      if (Error e = st->BindAll(static_cast<int64_t>(uid), data)) return e;
      if (Error e = st->Exec()) return e;
    }
    for (const auto& [uid, fields] : search) {
      auto st = db_->Cached(
          "insert or ignore into search_header(info_id, fields) select ?1, ?2 where exists "
          "(select 1 from info where uid = ?1)");
      if (!st) return st.error();
      if (Error e = st->Bind(1, static_cast<int64_t>(uid))) return e;
      if (Error e = st->Bind(2, fields)) return e;
      if (Error e = st->Exec()) return e;
    }
    return {};
  });
}

Result<std::vector<std::string>> Index::FlagNames() {
  auto st = db_->Cached("select name from flags order by name");
  if (!st) return Err(st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

Result<std::map<char, std::string>> Index::FlagSignsNames(bool fresh) {
  auto names = SignNames(fresh);
  if (!names) return Err(names.error());
  return **names;
}

Result<const std::map<char, std::string>*> Index::SignNames(bool fresh) {
  if (!fresh && !sign_names_.empty()) return &sign_names_;
  auto st = db_->Cached("select sign, name from flags order by name");
  if (!st) return Err(st.error());
  std::map<char, std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    std::string sign = st->Text(0);
    if (!sign.empty()) out.emplace(sign[0], st->Text(1));
  }
  sign_names_ = std::move(out);
  return &sign_names_;
}

Result<char> Index::GetNextSign() {
  auto st = db_->Cached("select sign from flags");
  if (!st) return Err(st.error());
  std::string used;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    used += st->Text(0);
  }
  for (char ch : kFlagCharPool)
    if (used.find(ch) == std::string::npos) return ch;
  return Err(ErrNoMoreSigns);
}

Result<char> Index::FlagSign(const std::string& name) {
  // Most names are known: the kept pairs or a plain read answer them without taking the
  // write lock.
  const std::string lowered = AsciiLower(name);
  for (const auto& [sign, known] : sign_names_)
    if (AsciiLower(known) == lowered) return sign;
  {
    auto st = db_->Cached("select sign from flags where lower(name) = ?");
    if (!st) return Err(st.error());
    if (Error e = st->BindAll(lowered)) return Err(e);
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (*row) {
      std::string s = st->Text(0);
      // Another connection added it: the kept pairs are read again at the next use.
      if (!s.empty() && !sign_names_.contains(s[0])) sign_names_.clear();
      if (!s.empty()) return s[0];
    }
  }
  char sign = 0;
  if (Error err = InSavepoint(*db_, "flag_sign", [&]() -> Error {
        auto st = db_->Cached("select sign from flags where lower(name) = ?");
        if (!st) return st.error();
        if (Error e = st->BindAll(AsciiLower(name))) return e;
        auto row = st->Step();
        if (!row) return row.error();
        if (*row) {
          std::string s = st->Text(0);
          if (!s.empty()) {
            sign = s[0];
            sign_names_.clear();
            return {};
          }
        }
        st = sqlite::Stmt();
        auto next = GetNextSign();
        if (!next) return next.error();
        auto ins = db_->Cached("insert into flags(sign, name) values(?, ?)");
        if (!ins) return ins.error();
        if (Error e = ins->BindAll(std::string(1, *next), name)) return e;
        if (Error e = ins->Exec()) return e;
        sign = *next;
        sign_names_.clear();
        return {};
      }))
    return Err(err);
  return sign;
}

}  // namespace plugins::modules::mailstorage::maildir
