// The PostgreSQL mail storage (plugin type 2, "pgStorage"): mailboxes of the domains
// assigned to it live as table sets in each domain's PostgreSQL database. The object is
// thin: identity, the per-domain settings form, the named actions of the data layer,
// opening a user's INBOX (which provisions the mailbox), quotas, smart host and the mailbox
// count. Each start-up pass gets a fresh set of connection pools; the previous pass's pools
// are closed.
#pragma once

#include <memory>

#include "libs/osteltypes/plugin.h"

namespace plugins::modules::mailstorage::pgsql2::plugin {

inline constexpr const char* kPluginName = "pgStorage";
inline constexpr const char* kSdbPluginRoot = "plugins|2|pgStorage";

std::shared_ptr<osteltypes::MailstoragePlugin> New();

}  // namespace plugins::modules::mailstorage::pgsql2::plugin
