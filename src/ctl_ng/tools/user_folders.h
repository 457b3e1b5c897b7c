// The folder choices of the incoming rules' folder actions: one [caption, folder] entry per
// folder a rule may name, the caption decoded for the select list and the folder as the
// rule stores it (IMAP modified UTF-7, full path).
#pragma once

#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace ctl_ng::tools {

using FolderChoices = std::vector<std::vector<std::string>>;

// global: userOrDomain is a mail domain, and the choices are the system folders its storage
// makes in every mailbox. Otherwise userOrDomain is a mailbox address, and the choices are
// its own folders, then the shared folders it sees. The inbox comes first under the
// WebInboxCn caption; the other own folders follow sorted by caption, each shown as its
// last level behind ".." per level above it; shared folders come last as their levels
// joined by " :: ". The mailbox opened for a user is closed on every way out. Failures of
// the storage and of the settings reads are returned, traced.
commerr::Result<FolderChoices> UserFolders(const ctx::Context& c, const std::string& userOrDomain,
                                           bool global);

// The root of the shared folders of the domain of emailOrDom (the text itself when it holds
// no "@"), in plain text; "" when the storage has none or the root cannot be read.
std::string getSharedFoldersPrefix(const ctx::Context& c, const std::string& emailOrDom);

}  // namespace ctl_ng::tools
