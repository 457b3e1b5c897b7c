// The page functions of the table, one per page action.
#pragma once

#include "plugins/modules/userdb/jsonfile/web/frame.h"

namespace plugins::modules::userdb::jsonfile::web {

// Gives every page function one signature, so that pages.cpp can store each of them in its table
// as an ActionFunc. The macro is undefined at the end of the header, so it does not leak into
// files that include it.
#define OSTEL_JSON_PAGE(name) Page name(const ctx::Context& c, LoadedJson& j, Params& params)

OSTEL_JSON_PAGE(pageUserList);
OSTEL_JSON_PAGE(pageAddUser);
OSTEL_JSON_PAGE(handleSaveNewUser);
OSTEL_JSON_PAGE(pageEditUser);
OSTEL_JSON_PAGE(handleUpdateUser);
OSTEL_JSON_PAGE(pageResetUserPassword);
OSTEL_JSON_PAGE(handleSaveNewPassword);
OSTEL_JSON_PAGE(handleDeleteUser);

OSTEL_JSON_PAGE(pageGroupList);
OSTEL_JSON_PAGE(pageAddGroup);
OSTEL_JSON_PAGE(handleSaveNewGroup);
OSTEL_JSON_PAGE(pageEditGroup);
OSTEL_JSON_PAGE(handleUpdateGroup);
OSTEL_JSON_PAGE(handleDeleteGroup);

// The members page and its four handlers; as the member tests show, each handler answers by
// showing the members page again.
OSTEL_JSON_PAGE(pageGroupMembers);
OSTEL_JSON_PAGE(handleDeleteUserFromGroup);
OSTEL_JSON_PAGE(handleDeleteGroupFromGroup);
OSTEL_JSON_PAGE(handleAddUserToGroup);
OSTEL_JSON_PAGE(handleAddGroupToGroup);

OSTEL_JSON_PAGE(pageRedirectList);
OSTEL_JSON_PAGE(pageAddRedirect);
OSTEL_JSON_PAGE(handleSaveNewRedirect);
OSTEL_JSON_PAGE(pageEditRedirect);
OSTEL_JSON_PAGE(handleUpdateRedirect);
OSTEL_JSON_PAGE(handleDeleteRedirect);

#undef OSTEL_JSON_PAGE

}  // namespace plugins::modules::userdb::jsonfile::web
