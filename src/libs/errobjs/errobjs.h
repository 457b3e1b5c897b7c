// Errors of plugin registration.
#pragma once

#include "libs/commerr/error.h"

namespace errobjs {

extern const commerr::Error ErrPluginsUserDBNotLoadedAny;       // "no userdb plugins loaded"
extern const commerr::Error ErrPluginsMailstorageNotLoadedAny;  // "no mailstorage plugins loaded"
extern const commerr::Error ErrPluginsSmtpQueueNotLoadedAny;    // "no smtp queue plugins loaded"
extern const commerr::Error ErrPluginsSettingsDbNotLoadedAny;   // "no settings db plugins loaded"
// "userdb provider with this name exists"
extern const commerr::Error ErrPluginsUserDBProviderNameExists;

}  // namespace errobjs
