/*
 * Forwards shared-folder requests for a mail domain to that domain's storage plugin, passing the
 * arguments as a named map and reading back the typed answer. The domain-wide probes are delegated
 * to DomainsAnswering and AnyDomainAnswers. GetSharedFolderRoot swallows every failure into an
 * empty string. Listing and fetching return the plugin's error. Plain commands go through Run, and
 * yes/no questions go through RunAs with a Flag answer.
 */
#include "plugins/actions/mailstorage/shared_folders.h"

#include <algorithm>

#include "libs/journal/journal.h"
#include "plugins/actions/mailstorage/domain_actions.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::Flag;
using osteltypes::Page;
using osteltypes::Pagination;
using osteltypes::PaginationResult;
using osteltypes::Record;
using osteltypes::RecordList;
using osteltypes::SharedFolderMeta;
using osteltypes::Text;

namespace {

// The domain's plugin, or null with a debug line.
Storage PluginOrLog(const Context& c, const std::string& domain) {
  // A lookup failure is traced into the debug log and turned into a null Storage, so callers only
  // test the pointer and never see the error.
  auto p = getPluginByMailDomain(c, domain);
  if (!p) {
    journal::Debug(c, Trace(p.error()));
    return nullptr;
  }
  return *p;
}

}  // namespace

Result<std::vector<std::string>> GetDomainsHaveSharedFolders(const Context& c) {
  return DomainsAnswering(c, "have_shared_folders");
}

bool HaveSharedFolders(const Context& c) { return AnyDomainAnswers(c, "have_shared_folders"); }

std::string GetSharedFolderRoot(const Context& c, const std::string& domain) {
  Storage p = PluginOrLog(c, domain);
  if (!p) return "";
  // The root is asked for only when the domain's plugin first answers the "have_shared_folders"
  // probe positively. A domain without shared folders therefore costs one call and yields "".
  if (!osteltypes::DoProbe(*p, c, "have_shared_folders", {})) return "";
  auto r = p->Do(c, "get_shared_folder_root", {{"mail_domain", Text(domain)}});
  if (!r) {
    journal::Debug(c, Trace(r.error()));
    return "";
  }
  // An answer that is not a Text also yields "". The caller cannot tell a missing root from an
  // unexpected answer type.
  if (const Text* root = std::any_cast<Text>(&*r)) return *root;
  return "";
}

Result<Page<SharedFolderMeta>> GetSharedFolderNamesAndOwners(const Context& c,
                                                             const std::string& domain,
                                                             const std::string& creator, bool user,
                                                             const std::string& search,
                                                             int64_t page_num, int64_t page_size) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  // Search and paging values go to the plugin unchanged. Nothing here checks that page_num or
  // page_size are positive.
  auto r = (*p)->Do(c, "get_shared_folders_names_and_owners",
                    {{"mail_domain", Text(domain)},
                     {"creator", Text(creator)},
                     {"user", Flag{user}},
                     {"pagination", Pagination{search, page_num, page_size}}});
  if (!r) return Err(r.error());
  Page<SharedFolderMeta> out;
  // Two tolerated shapes: a non-PaginationResult answer leaves Total 0 and no rows; a
  // PaginationResult whose Res is not a row list keeps the plugin's Total but leaves Rows empty.
  if (auto* pr = std::any_cast<PaginationResult>(&*r)) {
    out.Total = pr->Total;
    if (auto* rows = std::any_cast<RecordList<SharedFolderMeta>>(&pr->Res))
      out.Rows = std::move(*rows);
  }
  // Null rows (which a plugin should never send) sort last.
  std::stable_sort(out.Rows.begin(), out.Rows.end(), [](const auto& a, const auto& b) {
    // Any non-null row orders before a null one, and two nulls compare equal. For [null, "b", "a"]
    // the result is ["a", "b", null]. stable_sort keeps the plugin's order among rows with equal
    // CName.
    if (!a || !b) return a && !b;
    return a->CName < b->CName;
  });
  return out;
}

Result<SharedFolderPage> GetSharedFolder(const Context& c, const std::string& domain,
                                         const std::string& creator, const std::string& path,
                                         bool user, bool groups, const std::string& search,
                                         int64_t page_num, int64_t page_size) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = (*p)->Do(c, "get_shared_folder",
                    {{"mail_domain", Text(domain)},
                     {"creator", Text(creator)},
                     {"name", Text(path)},
                     {"user", Flag{user}},
                     {"groups", Flag{groups}},
                     {"pagination", Pagination{search, page_num, page_size}}});
  if (!r) return Err(r.error());
  // Unlike the listing, an answer of another kind is reported as ErrUnknownResultType, both for
  // the outer result and for its Res.
  auto* pr = std::any_cast<PaginationResult>(&*r);
  if (!pr) return Err(osteltypes::ErrUnknownResultType);
  auto* folder = std::any_cast<Record<SharedFolderMeta>>(&pr->Res);
  if (!folder) return Err(osteltypes::ErrUnknownResultType);
  // Total is the plugin's count, copied as given, and is not checked against the folder record.
  return SharedFolderPage{*folder, pr->Total};
}

Error CreateSharedFolder(const Context& c, const std::string& domain, const std::string& creator,
                         const std::string& path) {
  // Create, delete and the access calls send the folder under "name", while the existence and
  // owner queries send it under "path". Keep each key as the plugin expects it.
  return Run(c, domain, "create_shared_folder",
             {{"mail_domain", Text(domain)}, {"creator", Text(creator)}, {"name", Text(path)}});
}

Error DeleteSharedFolder(const Context& c, const std::string& domain, const std::string& path) {
  return Run(c, domain, "delete_shared_folder",
             {{"mail_domain", Text(domain)}, {"name", Text(path)}});
}

Result<bool> SharedFolderExists(const Context& c, const std::string& domain,
                                const std::string& path) {
  // The plugin's answer is read as a Flag and returned as a bool.
  return RunAs<Flag>(c, domain, "shared_folder_exists",
                     {{"mail_domain", Text(domain)}, {"path", Text(path)}});
}

Result<bool> IsSharedFolderOwner(const Context& c, const std::string& domain,
                                 const std::string& path, const std::string& creator) {
  return RunAs<Flag>(
      c, domain, "is_shared_folder_owner",
      {{"mail_domain", Text(domain)}, {"path", Text(path)}, {"creator", Text(creator)}});
}

Error AddSharedFolderAccess(const Context& c, const std::string& domain, const std::string& path,
                            const std::string& creator, const Grantee& to) {
  // Exactly one of "email" and "group" carries the grantee's name, and the other is sent empty.
  // For example, the group "staff" becomes email "" and group "staff".
  return Run(c, domain, "shared_folder_add_access",
             {{"mail_domain", Text(domain)},
              {"name", Text(path)},
              {"creator", Text(creator)},
              {"email", Text(to.IsGroup ? "" : to.Name)},
              {"group", Text(to.IsGroup ? to.Name : "")}});
}

Error DeleteSharedFolderAccess(const Context& c, const std::string& domain, const std::string& path,
                               const Grantee& to) {
  // The same email/group split as granting, but without the creator.
  return Run(c, domain, "shared_folder_del_access",
             {{"mail_domain", Text(domain)},
              {"name", Text(path)},
              {"email", Text(to.IsGroup ? "" : to.Name)},
              {"group", Text(to.IsGroup ? to.Name : "")}});
}

}  // namespace plugins::actions::mailstorage
