// Shared mail folders of a domain and their access grants (grants.h), kept by its
// mail-storage plugin. The probes of what a domain offers answer only true, false or a text
// and log their failures instead of returning them: the mailbox engine asks them inside
// folder operations where "no shared folders" is the safe answer. The mail domain travels
// under "mail_domain".
//
// These facades take no acting user for access decisions: callers check ownership or
// permission first.
#pragma once

#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/grants.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

// The local domains (registry order) whose storage offers shared folders; a domain whose
// plugin cannot be found ends the call. A failing probe counts as false.
Result<std::vector<std::string>> GetDomainsHaveSharedFolders(const Context& c);
// Whether any does; a failure is logged and answers false.
bool HaveSharedFolders(const Context& c);
// The root under which users see the shared folders; "" when the domain has none.
std::string GetSharedFolderRoot(const Context& c, const std::string& domain);
// Every folder of the domain, or with user set only those the creator made, sorted by
// decoded name in byte order. An answer of another kind is an empty list, not an error.
Result<osteltypes::Page<osteltypes::SharedFolderMeta>> GetSharedFolderNamesAndOwners(
    const Context& c, const std::string& domain, const std::string& creator, bool user,
    const std::string& search, int64_t page_num, int64_t page_size);
// One folder with a page of its group grants (groups set) or address grants; Total counts
// all grants of that kind.
struct SharedFolderPage {
  osteltypes::Record<osteltypes::SharedFolderMeta> Folder;
  int64_t Total = 0;
};
Result<SharedFolderPage> GetSharedFolder(const Context& c, const std::string& domain,
                                         const std::string& creator, const std::string& path,
                                         bool user, bool groups, const std::string& search,
                                         int64_t page_num, int64_t page_size);
Error CreateSharedFolder(const Context& c, const std::string& domain, const std::string& creator,
                         const std::string& path);
Error DeleteSharedFolder(const Context& c, const std::string& domain, const std::string& path);
// A failure (no plugin, a store error, an answer of another kind) is returned.
Result<bool> SharedFolderExists(const Context& c, const std::string& domain,
                                const std::string& path);
Result<bool> IsSharedFolderOwner(const Context& c, const std::string& domain,
                                 const std::string& path, const std::string& creator);
// Grants the folder to an address or a group, or takes the grant back.
Error AddSharedFolderAccess(const Context& c, const std::string& domain, const std::string& path,
                            const std::string& creator, const Grantee& to);
Error DeleteSharedFolderAccess(const Context& c, const std::string& domain, const std::string& path,
                               const Grantee& to);

}  // namespace plugins::actions::mailstorage
