// Settings section Auth: logins and failed-login bans. Each leaf is bound to its key as spelled
// here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::auth {

// Failed-login ban settings. Each field is a leaf bound to the key given in New.
struct Security {
  base::Bool Enable;
  base::Int64 MaxFailedAuthAttempts;
  base::Int64 FailedAuthLookupMinutes;
  base::Int64 BanTimeMinutes;
  base::StringList FailedAuthWhitelist;
};

struct Auth {
  base::String MasterUserSep;
  base::Bool NeedTLS;
  auth::Security Security;
};

// Nothing is read from the database here; each leaf only records its key and a weak reference to
// cv. Some keys differ from the field names ("AuthNeedTLS", "AuthSecurity"), so renaming a field
// leaves its key unchanged.
inline std::shared_ptr<const Auth> New(const base::CV& cv) {
  return std::make_shared<const Auth>(
      Auth{.MasterUserSep = base::NewString(cv, "MasterUserSep"),
           .NeedTLS = base::NewBool(cv, "AuthNeedTLS"),
           .Security = {.Enable = base::NewBool(cv, "AuthSecurity"),
                        .MaxFailedAuthAttempts = base::NewInt64(cv, "MaxFailedAuthAttempts"),
                        .FailedAuthLookupMinutes = base::NewInt64(cv, "FailedAuthLookupMinutes"),
                        .BanTimeMinutes = base::NewInt64(cv, "BanTimeMinutes"),
                        .FailedAuthWhitelist = base::NewStringList(cv, "FailedAuthWhitelist")}});
}

}  // namespace ostelsettings::auth
