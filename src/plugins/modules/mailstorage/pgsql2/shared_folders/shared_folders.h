// What the folder code asks about shared folders: the user's groups from the domain's user
// databases, whether the user may open a shared folder, which shared folders the user sees,
// and whether an IMAP name lies under the domain's shared root. Nothing is cached: a grant,
// a revocation or a change of group membership counts at the next question.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::shared_folders {

// The groups of the address from every user-database source of the domain, in source
// order, each once. A source whose "user_groups" action fails is skipped (debug log).
commerr::Result<std::vector<std::string>> UserGroups(const ctx::Context& c,
                                                     const std::string& domain,
                                                     const std::string& email);
// name: the stored (bare) shared-folder name.
commerr::Result<bool> HasSharedFolderAccess(const ctx::Context& c, pool::Pool& p,
                                            const std::string& domain, const std::string& name,
                                            const std::string& email);
// The visible shared folders as IMAP names (shared root, ".", stored name), sorted by their
// readable names in byte order.
commerr::Result<std::vector<std::string>> List(const ctx::Context& c, pool::Pool& p,
                                               const std::string& sdbPluginRoot,
                                               const std::string& domain,
                                               const std::string& email);
// True and the rest of the name when name is the shared root in modified UTF-7, "." and
// more; otherwise false and name unchanged.
commerr::Result<std::pair<bool, std::string>> NameIsSharedSubfolder(
    const ctx::Context& c, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& name);

}  // namespace plugins::modules::mailstorage::pgsql2::shared_folders
