// The subscribed folders of one mailbox, which LSUB shows. INBOX and the default folders are
// subscribed again each time an object is made; shared folders always count as subscribed.
#pragma once

#include <memory>
#include <string>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::subscription {

commerr::Result<std::shared_ptr<osteltypes::ImapSubscription>> NewSubscription(
    const ctx::Context& c, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, const std::string& email, std::shared_ptr<pool::Pool> pools);

}  // namespace plugins::modules::mailstorage::pgsql2::subscription
