// The named actions of the Maildir storage, one table; Do looks names up here after adding
// "sdb_plugin_root" to the arguments.
#pragma once

#include <any>
#include <string_view>
#include <unordered_map>

#include "libs/osteltypes/plugin.h"

namespace plugins::modules::mailstorage::maildir {

using ActionFn = commerr::Result<std::any> (*)(const ctx::Context&, const osteltypes::DoArgs&);

const std::unordered_map<std::string_view, ActionFn>& ActionMap();

// The number of mailbox directories in the domain's directory under MailDirRoot, which is
// created when missing; plain files (the domain's rules files) are not counted.
commerr::Result<uint64_t> MboxCount(const ctx::Context& c, const std::string& root,
                                    const std::string& domain);

}  // namespace plugins::modules::mailstorage::maildir
