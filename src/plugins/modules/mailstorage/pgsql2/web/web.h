// The console pages of the PostgreSQL storage for one mail domain: the control panel, the
// mailbox list with counts, sizes and quotas, the deletion of mailboxes, the emptying of
// their recovery folders, and the export of a mailbox as a Maildir tree into a folder of
// the server. Every form posts "mailstor_ctl" to "/ctl" with the page action in
// "sub_action", the plugin in "PluginName" and the domain in "MailDomain"; the console
// hands it back to the plugin's Web, which calls Web below. A page never fails: a failure
// is traced to the debug log and shown as the server error page.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace helpers::maildirexport {
class Exporter;
}

namespace plugins::modules::mailstorage::pgsql2 {
namespace pool {
class Pool;
}

namespace web {

using Params = osteltypes::FormValues;

// Mailboxes on one page of the list.
inline constexpr int64_t kPageSize = 20;

// The page of action for the domain as a plaztk::tk::Result; osteltypes::ErrDoActionNotFound
// for an action the pages do not have. root is the plugin's settings root.
commerr::Result<std::any> Web(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                              std::shared_ptr<helpers::maildirexport::Exporter> exporter,
                              const std::string& root, const std::string& domain,
                              const std::string& action, const Params& params);

// The bytes of the mailbox's own folders (shared folders left out), provisioning it when
// it does not exist.
commerr::Result<int64_t> EstimatedSize(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                                       const std::string& root, const std::string& domain,
                                       const std::string& localPart);

// Writes the mailbox as a Maildir tree below target: target/.maildir holds the INBOX and
// target/.maildir/.NAME each other own folder; message files 0600, directories 0700, named
// "<time>.0-<uuid>:2,<flags>". A folder whose name would leave the tree fails the export
// before anything is written. progress gets the share written so far (0..100).
commerr::Error ExportMailbox(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                             const std::string& root, const std::string& domain,
                             const std::string& localPart, const std::string& target,
                             const std::function<void(double)>& progress);

// "%s:2,%s": the message file name for a stored date and flag letters.
std::string MaildirFileName(int64_t unixSeconds, const std::string& flags);

}  // namespace web
}  // namespace plugins::modules::mailstorage::pgsql2
