// The shared-folder actions of the storage's table: the console creates, grants, revokes and
// lists shared folders through them. They check no ownership: the console decides who may
// call which.
#pragma once

#include <any>

#include "libs/osteltypes/plugin.h"

namespace plugins::modules::mailstorage::pgsql2::actions {

commerr::Result<std::any> createSharedFolder(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> deleteSharedFolder(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> sharedFolderAddAccess(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> sharedFolderDelAccess(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> sharedFolderDelAllAccess(const ctx::Context& c,
                                                   const osteltypes::DoArgs& a);
commerr::Result<std::any> haveSharedFolders(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> getSharedFoldersNamesAndOwners(const ctx::Context& c,
                                                         const osteltypes::DoArgs& a);
commerr::Result<std::any> sharedFolderExists(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> isSharedFolderOwner(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> getSharedFolder(const ctx::Context& c, const osteltypes::DoArgs& a);
commerr::Result<std::any> getSharedFolderRoot(const ctx::Context& c, const osteltypes::DoArgs& a);

}  // namespace plugins::modules::mailstorage::pgsql2::actions
