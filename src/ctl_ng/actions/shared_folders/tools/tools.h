// What the shared-folder pages need besides page building: folder paths (parts in IMAP
// modified UTF-7 joined by "."), one level of a domain's shared-folder tree, the access
// listings of one folder, and create, delete, grant and revoke with their permission rule.
//
// Only the administrator and a folder's creator may change a folder. The operations that
// change something check that themselves and quietly do nothing for anyone else; the
// storage facades they call take no acting user. A failure of a change, or of the check
// before it, is returned (traced) for the page to show, and so is the failure of the listing
// a bulk change works through; a listing shown on its own is traced to the debug log when it
// fails, and then comes back empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"

namespace ctl_ng::actions::shared_folders::tools {

using Folders = osteltypes::RecordList<osteltypes::SharedFolderMeta>;

// --- paths -------------------------------------------------------------------------------

// dir below base; dir alone at the top (empty base). dir is taken as it is.
std::string U7join(std::string_view base, std::string_view dir);
// The parts decoded and joined by " :: "; a part that does not decode shows empty.
std::string U7Dir2Path(std::string_view path);
// The part of name directly below baseDir; empty when name is not below baseDir.
std::string getPart(std::string_view baseDir, std::string_view name);
// The path one level up; the top level (empty) for a path of one part.
std::string BaseDirParent(std::string_view baseDir);
// Whether path may name a folder: non-empty parts, each in the one modified UTF-7 spelling of
// a name without control characters or "|". Anything else (a stray "&", raw bytes, CR LF)
// would reach IMAP clients in folder lists.
bool IsFolderPath(std::string_view path);

// The rows of the level baseDir among records: one per part directly below it, the parts in
// the byte order of their decoded text, each row the shortest record of its part (the folder
// of that part itself when it exists) with its Name set to the part. Changes the records.
Folders GroupLevel(std::string_view baseDir, const Folders& records);

// --- storage -----------------------------------------------------------------------------

// The session may change the folder of path: it is the administrator's, or its user
// created the folder.
commerr::Result<bool> MayChange(const ctx::Context& c, const structs::Session& s,
                                const std::string& path);

// Creates the folder dir below baseDir for the session's user; empty on success, else the
// message to show.
std::string AddFolder(const ctx::Context& c, const structs::Session& s, const std::string& baseDir,
                      const std::string& dir);
commerr::Error AddFolderAccessForEmail(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& email);
commerr::Error AddFolderAccessForGroup(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& group);
// An empty email (group) revokes the entries that the listing of search and page shows; an
// entry that fails is traced to the debug log and the next one follows (the first failure is
// returned). A listing that fails is returned, and nothing is revoked.
commerr::Error DelFolderAccessForEmail(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& email,
                                       const std::string& search, int64_t pageNum,
                                       int64_t pageSize);
commerr::Error DelFolderAccessForGroup(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& group,
                                       const std::string& search, int64_t pageNum,
                                       int64_t pageSize);
// An empty dir deletes the folders of the rows of the level's page; folders below a deleted
// one stay. A row that fails is traced to the debug log and the next one follows (the first
// failure is returned). A listing that fails is returned, and nothing is deleted.
commerr::Error DeleteFolder(const ctx::Context& c, const structs::Session& s,
                            const std::string& baseDir, const std::string& dir,
                            const std::string& search, int64_t pageNum, int64_t pageSize);

struct Level {
  Folders rows;
  // Every folder the session may list that matches the search, at any level.
  int64_t total = 0;
};
Level ListFolder(const ctx::Context& c, const structs::Session& s, const std::string& baseDir,
                 const std::string& search, int64_t pageNum, int64_t pageSize);

struct Access {
  std::vector<std::string> entries;  // in byte order
  int64_t total = 0;
};
Access ListFolderAccessEmails(const ctx::Context& c, const structs::Session& s,
                              const std::string& path, const std::string& search, int64_t pageNum,
                              int64_t pageSize);
Access ListFolderAccessGroups(const ctx::Context& c, const structs::Session& s,
                              const std::string& path, const std::string& search, int64_t pageNum,
                              int64_t pageSize);

// The group names of the session's domain in byte order; none on failure.
std::vector<std::string> GetGroups(const ctx::Context& c, const structs::Session& s);

}  // namespace ctl_ng::actions::shared_folders::tools
