// The named actions of the JSON user database (Plugin::Do). Every action receives
// "sdb_plugin_root" (set by Do) and reads its other arguments as texts; a missing or
// non-text argument is the caller's fault: osteltypes::ErrInvalidActionArgument.
#pragma once

#include <any>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace plugins::modules::userdb::jsonfile::actions {

// "no user with this email"
extern const commerr::Error ErrNoSuchUserEmail;

using ActionFn =
    std::function<commerr::Result<std::any>(const ctx::Context&, const osteltypes::DoArgs&)>;

// "get_config" (the source's Dir and MasterUsersGroup as a JSON object),
// "get_group_name_list", "get_group_email_list", "user_is_member_of_group", "user_groups",
// "get_check_block", "check", "create_source" (the file of a source just created,
// holding the empty database; a file already there is kept) and "prepare_settings" (the
// folder of a served source's new settings, taken or refused before they are stored: the
// answer is a note for the administrator, empty for none).
const std::unordered_map<std::string_view, ActionFn>& DoActions();

}  // namespace plugins::modules::userdb::jsonfile::actions
