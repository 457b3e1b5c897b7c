// The one road to the mail-storage plugins (type 2): finding the storage of a mail domain,
// an address or a plugin name, and the core facades (local domains, the inbox, quotas, the
// smart host, system folders, configuration, host and mailbox counts). Nothing here holds
// state: every call reads the storage registry anew.
//
// Named actions carry the mail domain under "mail_domain" (calendar and address-book
// actions under "domain"). Every answer is checked against the kind the action promises
// (osteltypes/values.h); another kind is osteltypes::ErrUnknownResultType. Errors are
// returned traced unless a comment says otherwise.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/registry_errors.h"
#include "util/auth_helper.h"

namespace plugins::actions::mailstorage {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using Storage = std::shared_ptr<osteltypes::MailstoragePlugin>;

// "plugin for domain not found"
extern const commerr::Error ErrPluginForDomainNotFound;
// "invalid email"
extern const commerr::Error ErrInvalidEmail;
// "no mailstorage with this index"
extern const commerr::Error ErrNoStorageWithIndex;
// "unknown domain: %s" (wrapped around this value)
extern const commerr::Error ErrUnknownDomain;

// --- finding the plugin -------------------------------------------------------------------

// The mail-storage plugin of that name in the pass's pool.
Result<Storage> getPlugin(const Context& c, const std::string& name);
// The plugin of the registry record whose domain equals the given one byte for byte (the
// last such record when there are several).
Result<Storage> getPluginByMailDomain(const Context& c, const std::string& domain);

// --- storage records ----------------------------------------------------------------------

// The registry records in registry order.
Result<std::vector<osteltypes::MailStorage>> GetStorageList(const Context& c);
// The first record whose domain equals the given one without regard to letter case;
// osteltypes::ErrMailStorageNoSuchStorage, untraced, when there is none.
Result<osteltypes::MailStorage> GetStorageByDomain(const Context& c, const std::string& domain);
// The record of the address's domain (the text after the first "@", up to a second one),
// the address trimmed of white space first.
Result<osteltypes::MailStorage> GetStorageByEmail(const Context& c, const std::string& address);
// Whether an error of GetStorageByEmail is its answer that no storage serves the address
// (no record for its domain, or no address at all) rather than a registry that could not
// be read.
bool IsNoStorageForEmail(const commerr::Error& e);
// A mail client's login (SMTP AUTH, IMAP LOGIN and AUTHENTICATE): the user databases check
// login and password (util::AuthHelper), then a storage must serve the mailbox. A failure is
// refused when it is the client's (a wrong password, a name or mailbox nobody knows, a
// mailbox no storage serves); otherwise a database could not be read, which says nothing of
// the password. The failure is written to the debug log.
struct MailLogin {
  util::AuthResult who;  // when there is no failure
  commerr::Error failure;
  bool refused = false;
};
MailLogin CheckMailLogin(const Context& c, const std::string& login, const std::string& password);
// The record at that position of the registry, counted from 0.
Result<osteltypes::MailStorage> GetStorageByIdx(const Context& c, int64_t index);
// The local domains of the whole system, in registry order, as the registry writes them.
// Start-up and the daily job read them here.
Result<std::vector<std::string>> GetLocalDomains(const Context& c);
// Whether the lower-cased address's domain is one of the local domains.
Result<bool> MboxIsLocal(const Context& c, const std::string& address);

// --- core facades -------------------------------------------------------------------------

// The user's INBOX; the caller closes it.
Result<std::shared_ptr<osteltypes::ImapFolder>> GetInbox(const Context& c,
                                                         const std::string& local_part,
                                                         const std::string& domain);
// The default mailbox quota (MB) of the address's domain. On failure callers take -1.
Result<int64_t> GetDefaultQuota(const Context& c, const std::string& address);
// The extra Trash quota (MB) of the address's domain, as the plugin gives it.
Result<int64_t> GetTrashAdditionalQuota(const Context& c, const std::string& address);
// The percentage of the quota at which users are warned. On failure callers take -1.
Result<int64_t> GetQuotaThreshold(const Context& c, const std::string& address);
// The relay host of the domain's outgoing mail, or none. A foreign domain is taken as a
// virtual domain of migration mode when that is on.
Result<std::optional<osteltypes::SmartHost>> GetSmartHost(const Context& c,
                                                          const std::string& domain);
// The number of mailboxes of the domain. On failure callers take 0.
Result<int64_t> GetUsedMailboxCount(const Context& c, const std::string& plugin_name,
                                    const std::string& domain);
// The sum over every storage; the first failure ends the walk and comes with the sum so far.
osteltypes::ValueAndError<int64_t> GetUsedMailboxCountTotal(const Context& c);
// "INBOX" first, then the special-use folders (IMAP modified UTF-7).
Result<std::vector<std::string>> GetSystemFolders(const Context& c, const std::string& domain);
// A folder name with surrounding quotes and separators removed and a first element "inbox"
// (any case) written "INBOX". A failure to read the separator is logged and gives "".
std::string NormalizeSystemFolderName(const Context& c, const std::string& name);
// The plugin's settings record for the domain, unchecked.
Result<std::any> GetConfig(const Context& c, const std::string& domain);
// The host of the storage server that keeps the domain.
Result<std::string> GetHost(const Context& c, const std::string& domain);

}  // namespace plugins::actions::mailstorage
