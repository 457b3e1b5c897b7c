// The Maildir mail storage (plugin type 2, "maildirStorage"): each mailbox of the domains
// assigned to it is a directory tree of Maildir folders with a SQLite index per folder.
// It needs no database server; its settings live in the settings database under
// "plugins|2|maildirStorage".
#pragma once

#include <memory>

#include "libs/osteltypes/plugin.h"

namespace plugins::modules::mailstorage::maildir {

std::shared_ptr<osteltypes::MailstoragePlugin> New();

}  // namespace plugins::modules::mailstorage::maildir
