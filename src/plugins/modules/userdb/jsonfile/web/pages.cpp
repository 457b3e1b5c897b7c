/*
 * Maps each posted page action name to the function that builds its page, for the plugin's Web to
 * dispatch on. The group, user and redirect pages are declared in page_funcs.h; main is the only
 * entry not among them.
 */
#include "plugins/modules/userdb/jsonfile/web/pages.h"

#include "plugins/modules/userdb/jsonfile/web/page_funcs.h"

namespace plugins::modules::userdb::jsonfile::web {

const std::unordered_map<std::string_view, ActionFunc>& Actions() {
  // The static is built once, on the first call, and C++11 makes that initialisation thread-safe.
  // The string_view keys point at literals with static storage, so they stay valid for the table's
  // whole life.
  static const std::unordered_map<std::string_view, ActionFunc> actions = {
      {"main", pageMain},
      {"user_list", pageUserList},
      {"add_user", pageAddUser},
      {"save_new_user", handleSaveNewUser},
      {"edit_user", pageEditUser},
      {"update_user", handleUpdateUser},
      {"delete_user", handleDeleteUser},
      {"reset_user_password", pageResetUserPassword},
      {"save_new_password", handleSaveNewPassword},
      {"group_list", pageGroupList},
      {"add_group", pageAddGroup},
      {"save_new_group", handleSaveNewGroup},
      {"edit_group", pageEditGroup},
      {"update_group", handleUpdateGroup},
      {"delete_group", handleDeleteGroup},
      {"group_members", pageGroupMembers},
      {"delete_member_user_from_group", handleDeleteUserFromGroup},
      {"delete_member_group_from_group", handleDeleteGroupFromGroup},
      {"add_user_to_group", handleAddUserToGroup},
      {"add_group_to_group", handleAddGroupToGroup},
      {"redirect_list", pageRedirectList},
      {"add_redirect", pageAddRedirect},
      {"save_new_redirect", handleSaveNewRedirect},
      {"edit_redirect", pageEditRedirect},
      {"update_redirect", handleUpdateRedirect},
      {"delete_redirect", handleDeleteRedirect},
  };
  return actions;
}

}  // namespace plugins::modules::userdb::jsonfile::web
