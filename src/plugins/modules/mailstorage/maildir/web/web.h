// The console pages of the Maildir storage for one mail domain: the control panel, the
// mailbox list, the deletion of a mailbox and its export as a plain Maildir tree into a
// folder of the server. The plugin's Web finds the page here by its page action, puts the
// plugin root into the parameters ("sdb_plugin_root") and its export tracker into the
// context (kExporterKey).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/plaztk/tk/result.h"

namespace plugins::modules::mailstorage::maildir::web {

// The context key of the plugin's std::shared_ptr<helpers::maildirexport::Exporter>.
inline constexpr const char* kExporterKey = "exporter";
// Mailboxes on one page of the list.
inline constexpr int64_t kPageSize = 50;

// A page answers with its page; an error (a malformed address, a failed listing, removal
// or start) is shown by the console as its server error page.
using WebActionFunc = std::function<commerr::Result<plaztk::tk::Result>(
    const ctx::Context& c, const std::string& domain, osteltypes::FormValues& params)>;

const std::unordered_map<std::string_view, WebActionFunc>& WebActions();

// "invalid email", "unknown email format", "expected maildirStorage plugin", "invalid
// target folder", "invalid MailDirRoot" (each wrapped with the value where it has one).
extern const commerr::Error ErrInvalidEmail;
extern const commerr::Error ErrUnknownEmailFormat;
extern const commerr::Error ErrNoExporter;
extern const commerr::Error ErrInvalidTarget;
extern const commerr::Error ErrInvalidMailDirRoot;

}  // namespace plugins::modules::mailstorage::maildir::web
