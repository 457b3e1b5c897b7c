/*
 * Answers shared-folder questions by joining the user's groups, gathered fresh from the domain's
 * user databases, with the grants kept in the SQL tables. Each query calls UserGroups first and
 * then the matching sql function with those groups. NameIsSharedSubfolder reads only the
 * configured shared root and tells whether an IMAP name lies under it.
 */
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"

#include <algorithm>
#include <set>

#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::shared_folders {

using commerr::Err;
using commerr::Result;
using commerr::Trace;

// The lists Plugins and SourceIDs are indexed in step: source i is asked with SourceIDs[i]. The
// set keeps each group at its first place, so sources {staff, sales} and {sales, ops} give staff,
// sales, ops.
Result<std::vector<std::string>> UserGroups(const ctx::Context& c, const std::string& domain,
                                            const std::string& email) {
  auto dbs = ostelfuncs::GetUserDBs(c, domain);
  // Failing to get the domain's user databases fails the whole call, unlike a single failing
  // source.
  if (!dbs) return Err(dbs.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < dbs->Plugins.size(); ++i) {
    const auto& plugin = dbs->Plugins[i];
    if (!plugin) continue;
    auto groups = osteltypes::DoAs<osteltypes::TextList>(
        *plugin, c, "user_groups",
        {{"source_id", osteltypes::Text(dbs->SourceIDs[i])}, {"email", osteltypes::Text(email)}});
    if (!groups) {
      journal::Debug(c, Trace(groups.error()));
      continue;
    }
    // The group is copied into the set before it is moved into the output, so the set's copy stays
    // valid.
    for (auto& g : *groups)
      if (seen.insert(g).second) out.push_back(std::move(g));
  }
  return out;
}

// A group lookup error is returned as is; otherwise the access check sees both the address and all
// its groups.
Result<bool> HasSharedFolderAccess(const ctx::Context& c, pool::Pool& p, const std::string& domain,
                                   const std::string& name, const std::string& email) {
  auto groups = UserGroups(c, domain, email);
  if (!groups) return Err(groups.error());
  auto ok = sql::HasSharedFolderAccess(c, p, domain, email, name, *groups);
  if (!ok) return Err(ok.error());
  return ok;
}

// Sorts by the readable name CName but drops duplicates by the stored Name. A folder granted both
// to the address and to a group appears once, at its first place after the stable sort.
Result<std::vector<std::string>> List(const ctx::Context& c, pool::Pool& p,
                                      const std::string& sdbPluginRoot, const std::string& domain,
                                      const std::string& email) {
  auto groups = UserGroups(c, domain, email);
  if (!groups) return Err(groups.error());
  auto acl = sql::GetSharedFoldersACL(c, p, domain, email, *groups);
  if (!acl) return Err(acl.error());
  std::stable_sort(acl->begin(), acl->end(),
                   [](const auto& a, const auto& b) { return a.CName < b.CName; });
  // The root is fetched already in modified UTF-7 and joined to each stored name with ".".
  auto root = tools::GetUtf7SharedRoot(c, sdbPluginRoot, domain);
  if (!root) return Err(root.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : *acl)
    if (seen.insert(m.Name).second) out.push_back(*root + "." + m.Name);
  return out;
}

Result<std::pair<bool, std::string>> NameIsSharedSubfolder(const ctx::Context& c,
                                                           const std::string& sdbPluginRoot,
                                                           const std::string& domain,
                                                           const std::string& name) {
  // The root comes back readable. It is encoded to modified UTF-7 and followed by "." before a
  // case-sensitive byte prefix match. With root "Shared", "Shared.A" gives (true, "A"), "shared.A"
  // gives false, and "Shared" alone gives false.
  auto root = tools::GetSharedRoot(c, sdbPluginRoot, domain);
  if (!root) return Err(root.error());
  // The separator after the root is always ".", whatever the IMAP side announces.
  const std::string head = helpers::ToImap4Utf7(*root) + ".";
  if (name.size() >= head.size() && name.compare(0, head.size(), head) == 0)
    return std::pair{true, name.substr(head.size())};
  return std::pair{false, name};
}

}  // namespace plugins::modules::mailstorage::pgsql2::shared_folders
