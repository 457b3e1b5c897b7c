// Mailboxes of the PostgreSQL storage and their folder objects. Opening a mailbox's INBOX
// provisions the mailbox every time (table set, flags, registration, default folders,
// default calendar and address book), each step a create-when-missing statement, so that a
// mailbox comes into being, or is repaired, by being opened; parallel first opens meet only
// in those statements and in the migration runner's lock.
//
// A folder object holds no connection between calls. Every operation except the plain
// accessors asks whether the mailbox is still registered (a delivery's lookups and its store
// in their own statements), so a mailbox deleted in the console stops working in every open
// session ("invalid mailbox").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::boxes {

// "invalid mailbox"
extern const commerr::Error errInvalidMailBox;
// "current folder is not inbox"
extern const commerr::Error ErrNotInbox;

// The INBOX object of the mailbox localPart@domain (lower-cased), after provisioning it.
commerr::Result<std::shared_ptr<osteltypes::ImapFolder>> GetInbox(
    const ctx::Context& c, std::shared_ptr<pool::Pool> pools, const std::string& sdbPluginRoot,
    const std::string& domain, const std::string& localPart);

}  // namespace plugins::modules::mailstorage::pgsql2::boxes
