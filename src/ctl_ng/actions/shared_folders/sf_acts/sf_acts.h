// The console pages of shared IMAP folders: the administrator's domain choice, one level of a
// domain's folder tree, the new-folder form, a folder's access menu and its address and group
// access lists, and the handlers that create, delete, grant and revoke before showing the
// page that follows. Pages post to "/ctl" for the administrator's own console and to
// "/user_ctl" otherwise; every form drawn for "/user_ctl" carries the acting "user_email".
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::shared_folders::sf_acts {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result Domains(const ctx::Context& c, structs::Session& s, Params& p);
Result FolderList(const ctx::Context& c, structs::Session& s, Params& p);
Result AddFolderPage(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleAddFolder(const ctx::Context& c, structs::Session& s, Params& p);
Result EditFolder(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleDeleteFolder(const ctx::Context& c, structs::Session& s, Params& p);
Result EmailAccess(const ctx::Context& c, structs::Session& s, Params& p);
Result GroupAccess(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleAddEmailAccess(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleDeleteEmailAccess(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleAddGroupAccess(const ctx::Context& c, structs::Session& s, Params& p);
Result HandleDeleteGroupAccess(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::shared_folders::sf_acts
