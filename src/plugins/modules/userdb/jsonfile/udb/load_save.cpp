// Loading and saving a source's file, the per-path cache of decoded files and the
// per-source write locks.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "libs/durable/durable.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/index.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::udb {

using commerr::Err;
using commerr::Trace;

// ServedParams returns this for a well-formed source id that is not in the served list, so every
// load, create and folder check can return it.
const commerr::Error ErrNoSuchID = commerr::New("no db with this ID");

namespace {

// For example, op "open", path "/db/x" and ENOENT give "open /db/x: " followed by the
// generic-category message for that errno.
commerr::Error SysErr(std::string_view op, const std::string& path, int err) {
  return commerr::New(
      fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

commerr::Error IsDirErr(const std::string& path) {
  return commerr::New(fmt::format("{} is a directory", path));
}

// What tells one version of a file from another without reading it. A save renames a new
// file into place (new inode); a hand edit in place changes size or times.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Decoded files by path. Entries are replaced when their file changes and never removed:
// there is one per source ever loaded.
class FileCache {
 public:
  // Readers share the lock. An entry counts only when its whole FileId equals the one given, so a
  // changed file misses and is read again.
  std::shared_ptr<const Snapshot> Find(const std::string& path, const FileId& id) {
    std::shared_lock lk(mu_);
    auto it = map_.find(path);
    if (it == map_.end() || !(it->second.id == id)) return nullptr;
    return it->second.snap;
  }
  // This overwrites any earlier entry for the path, so at most one version per path is held.
  void Put(const std::string& path, const FileId& id, std::shared_ptr<const Snapshot> snap) {
    std::unique_lock lk(mu_);
    map_[path] = Entry{id, std::move(snap)};
  }

 private:
  struct Entry {
    FileId id;
    std::shared_ptr<const Snapshot> snap;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

FileCache& Cache() {
  static FileCache cache;
  return cache;
}

// A default LoadedJson points at this one shared empty snapshot, so DB() always has a snapshot to
// read.
std::shared_ptr<const Snapshot> EmptySnapshot() {
  static const auto empty = std::make_shared<const Snapshot>();
  return empty;
}

// Reads and decodes the file; the result is cached when the file did not change while it
// was read.
commerr::Result<std::shared_ptr<const Snapshot>> ReadSnapshot(const std::string& path) {
  // Both stats below go through this descriptor, so before and after describe the very file that
  // was read, even if another file is renamed onto the path meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(SysErr("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return Err(SysErr("stat", path, errno));
  if (S_ISDIR(before.st_mode)) return Err(IsDirErr(path));
  std::string text;
  // The size is only a capacity hint: the loop reads to end of file whatever the size turns out to
  // be.
  text.reserve(static_cast<size_t>(before.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other failure ends the read with an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(SysErr("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return Err(SysErr("stat", path, errno));
  auto db = structs::DecodeJsonDB(text);
  if (!db) return Err(db.error());
  auto snap = std::make_shared<Snapshot>();
  snap->index = BuildIndex(*db);
  snap->db = std::move(*db);
  // A file that changed while it was read is still returned but not cached. The next load then
  // finds no matching entry and reads it again.
  if (IdOf(before) == IdOf(after)) Cache().Put(path, IdOf(after), snap);
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

// The settings of a served source; ErrNoSuchID for one that is not.
commerr::Result<JsonFileParams> ServedParams(const ctx::Context& c, const std::string& root,
                                             const std::string& source_id) {
  // This takes the same steps as tools::GetSettings, except that an unlisted source gives
  // ErrNoSuchID.
  auto sdb = tools::SettingsDb(c);
  if (!sdb) return Err(sdb.error());
  auto served = tools::IsServed(c, **sdb, root, source_id);
  if (!served) return Err(served.error());
  if (!*served) return Err(ErrNoSuchID);
  auto params = tools::ReadParams(c, **sdb, root, source_id);
  if (!params) return Err(params.error());
  return params;
}

}  // namespace

class Loader {
 public:
  static commerr::Result<LoadedJson> Load(const ctx::Context& c, const std::string& root,
                                          const std::string& source_id,
                                          std::unique_lock<std::mutex> lock) {
    // The lock is an argument, so for an update it is held before the settings and the file are
    // read. If any step below fails, the lock is released when the parameter goes out of scope.
    auto params = ServedParams(c, root, source_id);
    if (!params) return Err(params.error());
    const std::string path = DBPath(params->Dir, source_id);

    // A file that went missing is an outage like an unreadable one, never an empty
    // database: the file is made only when its source is (CreateJsonDB).
    struct stat st {};
    // The path is stat'ed, not opened, to look up the cache, so a hit reads nothing. A missing
    // file fails here with the stat error.
    if (::stat(path.c_str(), &st) != 0) return Err(SysErr("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return Err(IsDirErr(path));
    auto snap = Cache().Find(path, IdOf(st));
    if (!snap) {
      auto read = ReadSnapshot(path);
      if (!read) return Err(read.error());
      snap = std::move(*read);
    }
    LoadedJson j(std::move(snap));
    j.Params = std::move(*params);
    j.Path = path;
    j.ID = source_id;
    // The lock is moved in last, so only a successful load hands it to the caller.
    j.write_lock_ = std::move(lock);
    return j;
  }
};

// For example, dir "/srv/db/" and name "f" join to "/srv/db//f", which is cleaned to "/srv/db/f".
// Dir "a" and name "b/.." give "a/b/..", which cleans to "a/"; its trailing slash is cut, leaving
// "a". A result that cleans to nothing becomes ".".
std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + "/" + name;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string DBPath(const std::string& dir, const std::string& source_id) {
  return JoinPath(dir, "jsonUserDB_" + source_id + ".gob");
}

std::unique_lock<std::mutex> jsonDBLock(const std::string& source_id) {
  // The table has its own mutex; a source's mutex, once made, lives to the end.
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* m;
  {
    std::lock_guard lk(table_mu);
    // operator[] makes an empty slot for a new id. The mutex lives on the heap, so its address
    // stays valid when the map rehashes.
    auto& slot = table[source_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The lock is taken after table_mu is released, so waiting on one busy source never keeps other
  // sources from getting their mutex.
  return std::unique_lock<std::mutex>(*m);
}

LoadedJson::LoadedJson() : snap_(EmptySnapshot()) {}
LoadedJson::LoadedJson(std::shared_ptr<const Snapshot> snap) : snap_(std::move(snap)) {}
LoadedJson::LoadedJson(LoadedJson&&) noexcept = default;
LoadedJson& LoadedJson::operator=(LoadedJson&&) noexcept = default;
LoadedJson::~LoadedJson() = default;

LoadedJson LoadedJson::FromDB(JsonDB db) {
  auto snap = std::make_shared<Snapshot>();
  snap->index = BuildIndex(db);
  snap->db = std::move(db);
  return LoadedJson(std::move(snap));
}

const JsonDB& LoadedJson::DB() const { return own_ ? *own_ : snap_->db; }

JsonDB& LoadedJson::MutableDB() {
  // The copy is made on the first change only. The snapshot is shared with other loads and with
  // the cache, so it is never written to.
  if (!own_) own_ = std::make_unique<JsonDB>(snap_->db);
  return *own_;
}

// The index holds positions in the snapshot's database, which would not match the copy, so none is
// given once a copy exists.
const Index* LoadedJson::index() const { return own_ ? nullptr : &snap_->index; }

commerr::Error LoadedJson::SaveDB(const ctx::Context&) {
  std::unique_lock<std::mutex> lk;
  // A load for update already holds this source's lock, and std::mutex cannot be locked twice by
  // one owner. So the lock is taken here only when this object does not hold it.
  if (!write_lock_.owns_lock()) lk = jsonDBLock(ID);
  struct stat st {};
  // A failed stat is not an error here. Only a directory at Path stops the save before anything is
  // written.
  if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Trace(IsDirErr(Path));
  if (auto err = durable::MakeDirs(durable::DirOf(Path))) return Trace(err);
  if (auto err = durable::Replace(Path, structs::EncodeJsonDB(DB()))) return Trace(err);
  return {};
}

commerr::Error CreateJsonDB(const ctx::Context& c, const std::string& sdb_plugin_root,
                            const std::string& source_id) {
  auto params = ServedParams(c, sdb_plugin_root, source_id);
  if (!params) return params.error();
  const std::string path = DBPath(params->Dir, source_id);
  // Under the source's lock, as every write of its file.
  auto lk = jsonDBLock(source_id);
  struct stat st {};
  // lstat counts any entry at the path as present, even a symlink whose target is missing, and
  // leaves it untouched. A second call returns with no error and no write.
  if (::lstat(path.c_str(), &st) == 0) return {};
  // Only absence goes on to create the file; any other stat failure is returned.
  if (errno != ENOENT) return Trace(SysErr("stat", path, errno));
  if (auto err = durable::MakeDirs(durable::DirOf(path))) return Trace(err);
  if (auto err = durable::Replace(path, structs::EncodeJsonDB(JsonDB{}))) return Trace(err);
  return {};
}

commerr::Result<std::string> TakeFolder(const ctx::Context& c, const std::string& sdb_plugin_root,
                                        const std::string& source_id, const std::string& dir) {
  auto params = ServedParams(c, sdb_plugin_root, source_id);
  if (!params) return Err(params.error());
  const std::string path = DBPath(dir, source_id);
  // The source's current folder is accepted with no checks, so a file missing from it stays a load
  // error and never becomes a refusal.
  if (path == DBPath(params->Dir, source_id)) return std::string();
  const std::string name = std::filesystem::path(path).filename().string();
  // Every refusal wraps ErrSettingsRefused with one text that names the folder, the reason, the
  // current folder and the file to move.
  auto refused = [&](const std::string& why) {
    return Err(commerr::Wrap(
        osteltypes::ErrSettingsRefused,
        fmt::format("Папка {} не принята: {}. База пользователей источника остаётся в папке {}. "
                    "Перенесите файл {} в папку {} и сохраните её снова или укажите пустую папку.",
                    dir, why, params->Dir, name, dir)));
  };
  auto reason = [](int err) { return std::error_code(err, std::generic_category()).message(); };

  // Under the source's lock, as every write of its file.
  auto lk = jsonDBLock(source_id);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return refused(errno == ENOENT ? "её нет"
                                   : fmt::format("её нельзя прочесть ({})", reason(errno)));
  if (!S_ISDIR(st.st_mode)) return refused("это не папка");
  // A file already in the folder must decode fully, as in a load. A successful read may also leave
  // it in the cache.
  if (::stat(path.c_str(), &st) == 0) {
    // The file moved there by hand: read as a load reads it.
    auto read = ReadSnapshot(path);
    if (!read)
      return refused(fmt::format("файл {} в ней не читается как база пользователей ({})", name,
                                 commerr::UnTrace(read.error()).Text()));
    return std::string();
  }
  // Here the file's stat failed for a reason other than absence, such as no search permission on
  // the folder.
  if (errno != ENOENT) return refused(fmt::format("её нельзя прочесть ({})", reason(errno)));
  std::error_code ec;
  const bool empty = std::filesystem::is_empty(dir, ec);
  if (ec) return refused(fmt::format("её нельзя прочесть ({})", ec.message()));
  // A folder that holds other files but not the source's file is refused, so a new empty database
  // is started only in an empty folder.
  if (!empty) return refused(fmt::format("в ней есть другие файлы, но нет файла {}", name));
  // Whether the folder takes files is told by making the file itself.
  if (auto err = durable::WriteNew(path, structs::EncodeJsonDB(JsonDB{})))
    return refused(fmt::format("в неё нельзя записать ({})", commerr::UnTrace(err).Text()));
  // The non-empty answer tells the administrator that a new empty database was started and that
  // the old users stay in the old folder.
  return fmt::format(
      "В папке {} начата новая пустая база пользователей (файл {}); пользователи "
      "из папки {} в неё не перенесены.",
      dir, name, params->Dir);
}

commerr::Result<LoadedJson> LoadJsonDB(const ctx::Context& c, const std::string& sdb_plugin_root,
                                       const std::string& source_id) {
  // The lock passed is empty: a plain load holds nothing, and SaveDB on its result takes the
  // source's lock itself.
  auto j = Loader::Load(c, sdb_plugin_root, source_id, {});
  if (!j) return Err(j.error());
  return j;
}

commerr::Result<LoadedJson> LoadJsonDBForUpdate(const ctx::Context& c,
                                                const std::string& sdb_plugin_root,
                                                const std::string& source_id) {
  // The id is checked before jsonDBLock, so an id that would be refused never adds a mutex to the
  // lock table, whose entries are never removed.
  if (!ostelfuncs::IsSafeKeyPart(source_id)) return Err(tools::ErrInvalidSourceID);
  auto j = Loader::Load(c, sdb_plugin_root, source_id, jsonDBLock(source_id));
  if (!j) return Err(j.error());
  return j;
}

}  // namespace plugins::modules::userdb::jsonfile::udb
