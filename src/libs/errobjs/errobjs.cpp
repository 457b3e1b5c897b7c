#include "libs/errobjs/errobjs.h"

namespace errobjs {

const commerr::Error ErrPluginsUserDBNotLoadedAny = commerr::New("no userdb plugins loaded");
const commerr::Error ErrPluginsMailstorageNotLoadedAny =
    commerr::New("no mailstorage plugins loaded");
const commerr::Error ErrPluginsSmtpQueueNotLoadedAny = commerr::New("no smtp queue plugins loaded");
const commerr::Error ErrPluginsSettingsDbNotLoadedAny =
    commerr::New("no settings db plugins loaded");

const commerr::Error ErrPluginsUserDBProviderNameExists =
    commerr::New("userdb provider with this name exists");

}  // namespace errobjs
