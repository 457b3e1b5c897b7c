/*
 * Helpers behind the shared-folder pages, covering paths, permissions and storage. Folder paths
 * are '.'-separated names in IMAP modified UTF-7. The helpers check permissions and wrap the
 * mailstorage and userdb calls. Listing functions log storage failures and return empty results so
 * a page still draws, while change functions return the error to the caller. Bulk deletes fetch
 * the same page the user saw, delete each entry, keep the first failure through Keep and log the
 * rest. GroupLevel reduces the flat folder records returned for a domain to the direct children of
 * one level.
 */
#include "ctl_ng/actions/shared_folders/tools/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "libs/commerr/error.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "plugins/actions/mailstorage/shared_folders.h"
#include "plugins/actions/userdb/groups.h"

namespace ctl_ng::actions::shared_folders::tools {

namespace storage = plugins::actions::mailstorage;
using osteltypes::SharedFolderMeta;

namespace {

// Separator between folder levels; U7join, Parts, getPart and BaseDirParent all rely on it.
constexpr char kSep = '.';

// The parts of a path, empty ones included.
std::vector<std::string_view> Parts(std::string_view path) {
  // "a..b" gives {"a", "", "b"}, and "" gives {""}. The loop ends on the part after the last
  // separator.
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = path.find(kSep, start);
    // With no separator left, the npos count takes the rest of the path.
    out.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

void Log(const ctx::Context& c, const commerr::Error& err) {
  journal::Debug(c, commerr::Trace(err));
}

// A bulk change goes on past a row that fails: the first failure is kept for the page to
// show (and to log), each later one is traced to the debug log here.
void Keep(const ctx::Context& c, commerr::Error& first, const commerr::Error& err) {
  if (!err) return;
  if (!first)
    first = commerr::Trace(err);
  else
    Log(c, err);
}

// The bool marks a group grantee; false is a single address.
storage::Grantee Email(const std::string& email) { return {email, false}; }
storage::Grantee Group(const std::string& group) { return {group, true}; }

commerr::Error Grant(const ctx::Context& c, const structs::Session& s, const std::string& path,
                     const storage::Grantee& to) {
  // A grant on a path that is no folder yet creates it, so the path must be one a folder may
  // have.
  if (!IsFolderPath(path)) return {};
  // A session that may not change the folder gets no error and no change.
  auto may = MayChange(c, s, path);
  if (!may) return commerr::Trace(may.error());
  if (!*may) return {};
  return storage::AddSharedFolderAccess(c, s.Domain, path, s.User, to);
}

commerr::Result<Access> AccessPage(const ctx::Context& c, const structs::Session& s,
                                   const std::string& path, bool groups,
                                   const std::string& search, int64_t pageNum,
                                   int64_t pageSize) {
  auto r = storage::GetSharedFolder(c, s.Domain, s.User, path, !s.IsAdmin, groups, search, pageNum,
                                    pageSize);
  if (!r) return commerr::Err(commerr::Trace(r.error()));
  // No folder record: no entry of this kind on the page; the total still counts them all.
  if (!r->Folder) return Access{{}, r->Total};
  // The page holds either the folder's groups or its addresses. They are sorted here, but only
  // within this page.
  Access out{groups ? r->Folder->Groups : r->Folder->Emails, r->Total};
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

Access ListAccess(const ctx::Context& c, const structs::Session& s, const std::string& path,
                  bool groups, const std::string& search, int64_t pageNum, int64_t pageSize) {
  // A failure is logged and turned into an empty Access, so the list page shows nothing rather
  // than an error.
  auto r = AccessPage(c, s, path, groups, search, pageNum, pageSize);
  if (!r) {
    Log(c, r.error());
    return {};
  }
  return std::move(*r);
}

commerr::Result<Level> LevelPage(const ctx::Context& c, const structs::Session& s,
                                 const std::string& baseDir, const std::string& search,
                                 int64_t pageNum, int64_t pageSize) {
  auto r = storage::GetSharedFolderNamesAndOwners(c, s.Domain, s.User, !s.IsAdmin, search, pageNum,
                                                  pageSize);
  if (!r) return commerr::Err(commerr::Trace(r.error()));
  // Storage pages raw records, and GroupLevel folds them into this level's children. So a Level
  // can hold fewer rows than pageSize, while its total is the storage count.
  return Level{GroupLevel(baseDir, r->Rows), r->Total};
}

commerr::Error Revoke(const ctx::Context& c, const structs::Session& s, const std::string& path,
                      const storage::Grantee& to, const std::string& search, int64_t pageNum,
                      int64_t pageSize) {
  auto may = MayChange(c, s, path);
  if (!may) return commerr::Trace(may.error());
  if (!*may) return {};
  // A named grantee removes just that one entry. An empty name removes every entry of that kind on
  // the requested page.
  if (!to.Name.empty()) return storage::DeleteSharedFolderAccess(c, s.Domain, path, to);
  // A listing that fails is the page's failure, not an empty one.
  auto listed = AccessPage(c, s, path, to.IsGroup, search, pageNum, pageSize);
  if (!listed) return commerr::Trace(listed.error());
  commerr::Error first;
  for (const auto& entry : listed->entries)
    Keep(c, first, storage::DeleteSharedFolderAccess(c, s.Domain, path, {entry, to.IsGroup}));
  return first;
}

commerr::Error DeleteOne(const ctx::Context& c, const structs::Session& s,
                         const std::string& path) {
  // A path with no folder record is skipped without error, so a level that only holds deeper
  // folders is never deleted.
  auto exists = storage::SharedFolderExists(c, s.Domain, path);
  if (!exists) return commerr::Trace(exists.error());
  if (!*exists) return {};
  auto may = MayChange(c, s, path);
  if (!may) return commerr::Trace(may.error());
  if (!*may) return {};
  return storage::DeleteSharedFolder(c, s.Domain, path);
}

}  // namespace

std::string U7join(std::string_view base, std::string_view dir) {
  // ("a", "b") gives "a.b", and ("", "b") gives "b".
  if (base.empty()) return std::string(dir);
  return fmt::format("{}{}{}", base, kSep, dir);
}

std::string U7Dir2Path(std::string_view path) {
  // "a.b" gives "a :: b", with each part decoded from modified UTF-7.
  if (path.empty()) return "";
  const auto parts = Parts(path);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " :: ";
    out += helpers::FromImap4Utf7(parts[i]);
  }
  return out;
}

std::string getPart(std::string_view baseDir, std::string_view name) {
  // The child part directly under baseDir, or "" when name is not below it. With baseDir "a",
  // "a.b.c" gives "b", while "ab.c" and "a" give "". With an empty baseDir, "x.y" gives "x".
  std::string_view rest = name;
  if (!baseDir.empty()) {
    if (name.size() <= baseDir.size() || name.substr(0, baseDir.size()) != baseDir ||
        name[baseDir.size()] != kSep) {
      return "";
    }
    rest = name.substr(baseDir.size() + 1);
  }
  return std::string(rest.substr(0, rest.find(kSep)));
}

std::string BaseDirParent(std::string_view baseDir) {
  // "a.b.c" gives "a.b", and a path with no separator gives "", the root.
  size_t dot = baseDir.rfind(kSep);
  return dot == std::string_view::npos ? "" : std::string(baseDir.substr(0, dot));
}

bool IsFolderPath(std::string_view path) {
  // Every part must decode to non-empty text that encodes back to exactly the same bytes. It must
  // also hold no control character, DEL or '|'. So "" and "a..b" are rejected.
  if (path.empty()) return false;
  for (auto part : Parts(path)) {
    const std::string text = helpers::FromImap4Utf7(part);
    if (text.empty() || helpers::ToImap4Utf7(text) != part) return false;
    for (unsigned char ch : text) {
      if (ch < 0x20 || ch == 0x7f || ch == '|') return false;
    }
  }
  return true;
}

Folders GroupLevel(std::string_view baseDir, const Folders& records) {
  std::map<std::string, Folders> groups;
  for (const auto& r : records) {
    // Null records are skipped, as are records that are not below baseDir.
    if (!r) continue;
    std::string part = getPart(baseDir, r->Name);
    if (!part.empty()) groups[part].push_back(r);
  }
  struct Row {
    std::string part, text;
    osteltypes::Record<SharedFolderMeta> rep;
  };
  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (auto& [part, members] : groups) {
    // The stable sort makes the shortest name the representative, which is the child folder itself
    // when it has a record. Ties keep their storage order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a->Name.size() < b->Name.size(); });
    rows.push_back({part, helpers::FromImap4Utf7(part), members.front()});
  }
  // Parts that decode alike (or not at all) keep the order of their encoded text.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.text, a.part) < std::tie(b.text, b.part);
  });
  Folders out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // The representative's Name becomes the bare child part, which is what FolderList and
    // DeleteFolder join back onto baseDir.
    row.rep->Name = row.part;
    out.push_back(std::move(row.rep));
  }
  return out;
}

commerr::Result<bool> MayChange(const ctx::Context& c, const structs::Session& s,
                                const std::string& path) {
  // An administrator may change any path; anyone else needs the storage's owner check to pass.
  if (s.IsAdmin) return true;
  return storage::IsSharedFolderOwner(c, s.Domain, path, s.User);
}

std::string AddFolder(const ctx::Context& c, const structs::Session& s, const std::string& baseDir,
                      const std::string& dir) {
  const std::string path = U7join(baseDir, dir);
  const std::string shown = U7Dir2Path(path);
  auto exists = storage::SharedFolderExists(c, s.Domain, path);
  if (!exists) {
    Log(c, exists.error());
    return "Ошибка сервера";
  }
  if (*exists) {
    auto may = MayChange(c, s, path);
    if (!may) {
      Log(c, may.error());
      return "Ошибка сервера";
    }
    // An existing folder is never recreated. The text says whether the session owns it or another
    // user made it.
    return *may ? fmt::format("Папка \"{}\" существует.", shown)
                : fmt::format("Папка \"{}\" создана другим пользователем", shown);
  }
  if (auto err = storage::CreateSharedFolder(c, s.Domain, s.User, path)) {
    Log(c, err);
    return "Ошибка сервера";
  }
  return "";
}

commerr::Error AddFolderAccessForEmail(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& email) {
  return Grant(c, s, path, Email(email));
}

commerr::Error AddFolderAccessForGroup(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& group) {
  return Grant(c, s, path, Group(group));
}

commerr::Error DelFolderAccessForEmail(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& email,
                                       const std::string& search, int64_t pageNum,
                                       int64_t pageSize) {
  return Revoke(c, s, path, Email(email), search, pageNum, pageSize);
}

commerr::Error DelFolderAccessForGroup(const ctx::Context& c, const structs::Session& s,
                                       const std::string& path, const std::string& group,
                                       const std::string& search, int64_t pageNum,
                                       int64_t pageSize) {
  return Revoke(c, s, path, Group(group), search, pageNum, pageSize);
}

commerr::Error DeleteFolder(const ctx::Context& c, const structs::Session& s,
                            const std::string& baseDir, const std::string& dir,
                            const std::string& search, int64_t pageNum, int64_t pageSize) {
  // A named folder is deleted alone. An empty dir deletes every folder on the requested page of
  // this level.
  if (!dir.empty()) return DeleteOne(c, s, U7join(baseDir, dir));
  // A listing that fails is the page's failure, not an empty one.
  auto listed = LevelPage(c, s, baseDir, search, pageNum, pageSize);
  if (!listed) return commerr::Trace(listed.error());
  commerr::Error first;
  for (const auto& row : listed->rows)
    Keep(c, first, DeleteOne(c, s, U7join(baseDir, row->Name)));
  return first;
}

Level ListFolder(const ctx::Context& c, const structs::Session& s, const std::string& baseDir,
                 const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto r = LevelPage(c, s, baseDir, search, pageNum, pageSize);
  if (!r) {
    Log(c, r.error());
    return {};
  }
  return std::move(*r);
}

Access ListFolderAccessEmails(const ctx::Context& c, const structs::Session& s,
                              const std::string& path, const std::string& search, int64_t pageNum,
                              int64_t pageSize) {
  return ListAccess(c, s, path, false, search, pageNum, pageSize);
}

Access ListFolderAccessGroups(const ctx::Context& c, const structs::Session& s,
                              const std::string& path, const std::string& search, int64_t pageNum,
                              int64_t pageSize) {
  return ListAccess(c, s, path, true, search, pageNum, pageSize);
}

std::vector<std::string> GetGroups(const ctx::Context& c, const structs::Session& s) {
  // The domain's groups are sorted. A failure is logged and gives an empty list, so the group
  // drop-list simply disappears.
  auto r = plugins::actions::userdb::GetGroups(c, s.Domain);
  if (!r) {
    Log(c, r.error());
    return {};
  }
  std::sort(r->begin(), r->end());
  return std::move(*r);
}

}  // namespace ctl_ng::actions::shared_folders::tools
