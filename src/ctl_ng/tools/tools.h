// Pieces the console's request handling and nearly every console page share: the
// session's menu flags, the error pages pages return instead of failing, and the two
// operations on the posted form.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::tools {

using plaztk::elements::Params;

// Where the flags that depend on the mail storages come from: the shared-folder and
// calendar facades. Each answers false on its own failures; an unset one answers false.
struct StorageFlagSources {
  std::function<bool(const ctx::Context&)> HaveSharedFolders;
  std::function<bool(const ctx::Context&)> HaveCalendarsAndBooks;
};

// Fills SmtpACL, MigrationMode, HaveSharedFolders and HaveCalendarsAndBooks of an
// administrator session. Without a settings database nothing changes. A failed read of
// the SMTP switch is returned, traced, and the other flags stay as they were. A context
// without "ctx_values" and "ctx_params" is a programming fault and throws.
commerr::Error SetCtlSession(const ctx::Context& c, structs::Session& s,
                             const StorageFlagSources& sources = {});

// The page "Ошибка" with message (plain text) in a red alert; no controls, no back action.
plaztk::tk::Result Error(std::string_view message);
plaztk::tk::Result ServerError();
// Traces err, writes it to the debug log, and returns ServerError(); the page never shows it.
plaztk::tk::Result TracedServerError(const ctx::Context& c, const commerr::Error& err);

// Form fields as the request parser gives them (a field may repeat).
using FormFields = std::map<std::string, std::vector<std::string>>;

// Whether a field holds a password and so is taken exactly as typed: its name contains
// "pass" in any letter case ("password", "passVerify", the settings forms' "Pass",
// "ConnectPassword", ...), or it is one of extra.
bool IsPasswordField(std::string_view name, const std::set<std::string>& extra = {});

// name -> first value with white space (Unicode) trimmed at both ends; fields without a
// value are left out. Password fields (IsPasswordField) keep their value untrimmed.
Params Form2map(const FormFields& form, const std::set<std::string>& extraPasswordFields = {});

// Fails with this error (wrapped as "no such key: <key>") when the key is absent.
inline const commerr::Error ErrNoSuchKey = commerr::New("no such key");
// Removes key from m and returns its value.
commerr::Result<std::string> PopFromMap(const std::string& key, Params& m);

}  // namespace ctl_ng::tools
