// One loaded JSON user database file, its lookups, logins, alias expansion and group
// questions, and the per-source write lock.
//
// Loading is cheap after the first time: the decoded file and an index of its lookups are
// kept per path and shared read-only between tasks until the file changes on disk (its
// device, inode, size, mtime or ctime), so a login costs a stat and one digest. Saving
// replaces the whole file atomically; readers never see a half-written file.
//
// A LoadedJson belongs to the task that loaded it. Lookups return the first match in file
// order; addresses and names are compared lower-cased (Unicode simple mapping) with the
// argument trimmed, ids exactly. After MutableDB the lookups see the changed copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"

namespace plugins::modules::userdb::jsonfile::udb {

using structs::JsonDB;
using structs::JsonFileParams;
using structs::JsonGroup;
using structs::JsonRedirect;
using structs::JsonUser;

// "no db with this ID": a source id that the plugin does not serve.
extern const commerr::Error ErrNoSuchID;

// The file of a source: dir joined with "jsonUserDB_<id>.gob", cleaned; an empty dir
// gives the bare file name (the server's working directory).
std::string DBPath(const std::string& dir, const std::string& source_id);
// dir joined with name and cleaned, "/"-separated.
std::string JoinPath(const std::string& dir, const std::string& name);

// The write lock of one source, held while the returned lock lives. Saves of one source
// are serialised by it; a console request holds it from its load to its save.
std::unique_lock<std::mutex> jsonDBLock(const std::string& source_id);

struct Snapshot;
struct Index;

class LoadedJson {
 public:
  // An empty database (tests and pages build on it).
  LoadedJson();
  // A database held in memory only, indexed as a loaded file is (tests, benchmarks).
  static LoadedJson FromDB(JsonDB db);

  LoadedJson(LoadedJson&&) noexcept;
  LoadedJson& operator=(LoadedJson&&) noexcept;
  ~LoadedJson();

  JsonFileParams Params;
  std::string Path;
  std::string ID;
  // "jsonFileUserDB" when loaded by the console entry; empty otherwise.
  std::string PluginName;

  const JsonDB& DB() const;
  // A private copy to change; later lookups and SaveDB see the changes.
  JsonDB& MutableDB();

  // Writes the database to Path (parent directories made 0700, the file 0600, replaced
  // atomically), under the source's write lock unless this load already holds it.
  commerr::Error SaveDB(const ctx::Context& c);

  // --- lookups: nullptr or -1 when nothing matches ---
  const JsonUser* UserByEmail(std::string_view email) const;
  const JsonUser* UserByAlternate(std::string_view email) const;
  const JsonGroup* GroupByName(std::string_view name) const;
  const JsonGroup* GroupByEmail(std::string_view email) const;
  const JsonGroup* GroupByAlternate(std::string_view email) const;
  const JsonRedirect* RedirectByEmail(std::string_view email) const;
  const JsonUser* UserByUid(std::string_view uid) const;
  const JsonGroup* GroupByGid(std::string_view gid) const;
  const JsonRedirect* RedirectByRid(std::string_view rid) const;
  int UserIdxByUid(std::string_view uid) const;
  int GroupIdxByGid(std::string_view gid) const;
  int RedirectIdxByRid(std::string_view rid) const;
  // The stored Email of the user with that primary address; empty when none.
  std::string NormalizeEmail(std::string_view email) const;
  // The user's Quota; -1 when no user has that primary address.
  int64_t UserQuotaMB(std::string_view email) const;

  // --- logins, aliases, groups ---
  // The user with that primary address exists and the password's SHA-512 (lower-case hex)
  // equals the stored digest; with master the user must also be in the source's master
  // users group (directly or through member groups).
  bool CheckAuth(std::string_view username, std::string_view password, bool master) const;
  // The mailbox addresses the address stands for, each once: redirect destinations (group
  // addresses expanded), group members (member groups expanded), the owner of an alternate
  // address. Empty for a plain mailbox address. Loops in the file end.
  std::vector<std::string> ExpandAlias(std::string_view alias) const;
  // Whether the user is in the named group directly or through member groups.
  bool IsMemeberOfGroup(std::string_view uid, std::string_view group) const;
  // The names of the groups of the user with that primary address, each once: each direct
  // group in file order followed depth-first by the groups that hold it.
  std::vector<std::string> UserGroups(std::string_view email) const;

 private:
  friend class Loader;
  explicit LoadedJson(std::shared_ptr<const Snapshot> snap);

  // The index of the loaded file; nullptr once the database was changed.
  const Index* index() const;
  std::vector<size_t> GroupsOfUser(const std::string& uid) const;
  std::vector<size_t> ParentsOf(const std::string& gid) const;

  std::shared_ptr<const Snapshot> snap_;
  std::unique_ptr<JsonDB> own_;
  // Held from a load for update to the end of this object.
  std::unique_lock<std::mutex> write_lock_;
};

// Makes the file of a new source, holding the empty database (directories made 0700, the
// file 0600); a file already there is kept. ErrNoSuchID unless the source is served.
commerr::Error CreateJsonDB(const ctx::Context& c, const std::string& sdb_plugin_root,
                            const std::string& source_id);
// The folder dir for a served source whose settings are about to name it, checked before
// anything is stored. Its own folder is taken as it is (a file gone missing from there is an
// outage, never a refusal). Another one is taken only when it holds the source's file and
// the file loads (it was moved there), or when it is an empty folder: the empty database is
// started there (the file 0600; no folder is ever made), and the answer says so to the
// administrator; it is empty otherwise. Any other folder is refused with
// osteltypes::ErrSettingsRefused, wrapped with a text that names the folder and the file to
// move there. ErrNoSuchID unless the source is served. Errors are traced.
commerr::Result<std::string> TakeFolder(const ctx::Context& c, const std::string& sdb_plugin_root,
                                        const std::string& source_id, const std::string& dir);
// Loads the source's file: ErrNoSuchID unless the source is served, the settings' read
// errors, a file that is missing or cannot be read or decoded (a missing file is never
// replaced by an empty database: that is done once, by CreateJsonDB). Errors are traced.
commerr::Result<LoadedJson> LoadJsonDB(const ctx::Context& c, const std::string& sdb_plugin_root,
                                       const std::string& source_id);
// The same with the source's write lock taken before the load and held by the result
// until it is destroyed, so that a change and its save are not interleaved with another.
commerr::Result<LoadedJson> LoadJsonDBForUpdate(const ctx::Context& c,
                                                const std::string& sdb_plugin_root,
                                                const std::string& source_id);

// The SHA-512 of the text as 128 lower-case hex digits.
std::string PasswordDigest(std::string_view password);

}  // namespace plugins::modules::userdb::jsonfile::udb
