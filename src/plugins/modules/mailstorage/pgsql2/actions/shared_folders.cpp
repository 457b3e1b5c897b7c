/*
 * Connects the console's shared-folder actions to the SQL layer. Each handler reads its arguments
 * from the DoArgs map, refuses required texts that are empty with an error quoting the values,
 * then calls the matching sql::Adm function with the pools and domain that Start resolved from
 * "mail_domain". Writes answer through Done, yes/no questions as a Flag, the folder list and the
 * single folder as a PaginationResult, and the root as Text. haveSharedFolders reads no argument
 * and answers true, and getSharedFolderRoot skips Start because it needs no pools.
 */
#include "plugins/modules/mailstorage/pgsql2/actions/shared_folders.h"

#include <fmt/format.h>

#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/collections/handlers.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::actions {

using collections::Done;
using collections::Texts;
using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::Arg;
using osteltypes::DoArgs;
using osteltypes::Text;

namespace {

// The shared-folder actions name the mail domain "mail_domain".
Result<collections::Target> Start(const DoArgs& args) {
  // The other actions use TargetOf's default key, so a "domain" argument here would not be found.
  return collections::TargetOf(args, "mail_domain");
}

}  // namespace

// Texts reads the keys as Text in the order listed, and the structured binding below depends on
// that order.
Result<std::any> createSharedFolder(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto t = Texts(a, {"creator", "name"});
  if (!t) return Err(t.error());
  auto& [creator, name] = *t;
  // Both values go into the message, e.g. "invalid arguments. creator: (ann), name: ()" when the
  // name is empty. The check runs before any SQL, so nothing is written.
  if (creator.empty() || name.empty())
    return Err(commerr::New(
        fmt::format("invalid arguments. creator: ({}), name: ({})", creator, name)));
  return Done(sql::AdmCreateSharedFolder(c, *call->pools, call->domain, creator, name));
}

// Only the name is required; an empty one is refused with its own message before the delete is
// attempted.
Result<std::any> deleteSharedFolder(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto name = Arg<Text>(a, "name");
  if (!name) return Err(name.error());
  if (name->empty()) return Err(commerr::New("empty folder name"));
  return Done(sql::AdmDeleteSharedFolder(c, *call->pools, call->domain, *name));
}

// The creator is read as Text but not checked for being empty. A grant must target a group or an
// email address, and either one is enough.
Result<std::any> sharedFolderAddAccess(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto t = Texts(a, {"name", "creator", "group", "email"});
  if (!t) return Err(t.error());
  auto& [name, creator, group, email] = *t;
  // For example, name "x" with group "" and email "" is refused, while name "x" with group "team"
  // and email "" is accepted.
  if (name.empty() || (group.empty() && email.empty()))
    return Err(commerr::New(fmt::format("invalid arguments. name: ({}), group: ({}), email: ({})",
                                        name, group, email)));
  return Done(
      sql::AdmAddSharedFolderAccess(c, *call->pools, call->domain, creator, name, group, email));
}

// Same rule as granting (a name plus a group or an email), but no creator is read.
Result<std::any> sharedFolderDelAccess(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto t = Texts(a, {"name", "group", "email"});
  if (!t) return Err(t.error());
  auto& [name, group, email] = *t;
  if (name.empty() || (group.empty() && email.empty()))
    return Err(commerr::New(fmt::format("invalid arguments. name: ({}), group: ({}), email: ({})",
                                        name, group, email)));
  return Done(sql::AdmDeleteSharedFolderAccess(c, *call->pools, call->domain, name, group, email));
}

// Drops every grant of the named folder. An empty name is refused before the call.
Result<std::any> sharedFolderDelAllAccess(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto name = Arg<Text>(a, "name");
  if (!name) return Err(name.error());
  if (name->empty()) return Err(commerr::New("empty folder name"));
  return Done(sql::AdmDeleteAllSharedFolderAccesses(c, *call->pools, call->domain, *name));
}

// Answers true without reading any argument or touching the database.
Result<std::any> haveSharedFolders(const Context&, const DoArgs&) {
  return std::any(osteltypes::Flag(true));
}

// "user" is a Flag passed unchanged to the query together with the creator. Pagination is
// optional, and the SQL layer's Total is kept beside the rows of this page.
Result<std::any> getSharedFoldersNamesAndOwners(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto creator = Arg<Text>(a, "creator");
  if (!creator) return Err(creator.error());
  auto user = Arg<osteltypes::Flag>(a, "user");
  if (!user) return Err(user.error());
  auto list = sql::AdmGetSharedFoldersNamesWithOwners(c, *call->pools, call->domain, *creator,
                                                      *user, collections::PaginationArg(a));
  if (!list) return Err(list.error());
  osteltypes::RecordList<osteltypes::SharedFolderMeta> rows;
  // Each row is moved into its own shared record, so the SQL result is consumed here.
  for (auto& m : list->Rows)
    rows.push_back(std::make_shared<osteltypes::SharedFolderMeta>(std::move(m)));
  return std::any(osteltypes::PaginationResult{std::move(rows), list->Total});
}

// The path is not checked for being empty. The SQL answer is wrapped as a Flag.
Result<std::any> sharedFolderExists(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto path = Arg<Text>(a, "path");
  if (!path) return Err(path.error());
  auto exists = sql::AdmSharedFolderExists(c, *call->pools, call->domain, *path);
  if (!exists) return Err(exists.error());
  return std::any(osteltypes::Flag(*exists));
}

// Neither path nor creator is checked for being empty before the query.
Result<std::any> isSharedFolderOwner(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto t = Texts(a, {"path", "creator"});
  if (!t) return Err(t.error());
  auto& [path, creator] = *t;
  auto owner = sql::AdmIsSharedFolderOwner(c, *call->pools, call->domain, path, creator);
  if (!owner) return Err(owner.error());
  return std::any(osteltypes::Flag(*owner));
}

// The creator is required only when the "user" flag is set; "groups" is a Flag that is forwarded
// unchanged.
Result<std::any> getSharedFolder(const Context& c, const DoArgs& a) {
  auto call = Start(a);
  if (!call) return Err(call.error());
  auto t = Texts(a, {"name", "creator"});
  if (!t) return Err(t.error());
  auto& [name, creator] = *t;
  auto user = Arg<osteltypes::Flag>(a, "user");
  if (!user) return Err(user.error());
  auto groups = Arg<osteltypes::Flag>(a, "groups");
  if (!groups) return Err(groups.error());
  // For example, user=true with creator "" is refused, and user=false with creator "" is allowed.
  if (name.empty() || (*user && creator.empty()))
    return Err(commerr::New(
        fmt::format("invalid arguments. name: ({}), creator: ({})", name, creator)));
  auto one = sql::AdmGetSharedFolder(c, *call->pools, call->domain, name, creator, *user,
                                     *groups, collections::PaginationArg(a));
  if (!one) return Err(one.error());
  // A page past the last holds no row, yet the folder has grants: no record, their count.
  if (one->Folder || one->Total > 0) {
    // When the page lies past the last row, Folder is absent and this record stays null, while the
    // answer still carries the positive Total.
    osteltypes::Record<osteltypes::SharedFolderMeta> folder;
    if (one->Folder)
      folder = std::make_shared<osteltypes::SharedFolderMeta>(std::move(*one->Folder));
    return std::any(osteltypes::PaginationResult{std::move(folder), one->Total});
  }
  // No folder and no grants: the message depends on the user flag, naming the user for a user view
  // and reporting a missing folder otherwise.
  if (*user)
    return Err(commerr::New(fmt::format("no access to folder: ({}) for user: ({}) in domain: ({})",
                                        name, creator, call->domain)));
  return Err(commerr::New(
      fmt::format("folder: ({}) does not exist in domain: ({})", name, call->domain)));
}

// Uses no pools: it reads "mail_domain" directly and "sdb_plugin_root", and tools::GetSharedRoot
// derives the name from them.
Result<std::any> getSharedFolderRoot(const Context& c, const DoArgs& a) {
  auto domain = Arg<Text>(a, "mail_domain");
  if (!domain) return Err(domain.error());
  auto root = Arg<Text>(a, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto name = tools::GetSharedRoot(c, *root, *domain);
  if (!name) return Err(name.error());
  return std::any(osteltypes::Text(*name));
}

}  // namespace plugins::modules::mailstorage::pgsql2::actions
