// Errors of the plugin registry, returned untraced so that callers compare them by identity.
#pragma once

#include "libs/commerr/error.h"

namespace osteltypes {

inline const commerr::Error ErrUserDBNoSuchProvider =
    commerr::New("no userdb provider with this source id");
inline const commerr::Error ErrMailStorageNoSuchStorage =
    commerr::New("no mailstorage for this domain");
inline const commerr::Error ErrSmtpQueueNoQueue = commerr::New("no queue exists");

}  // namespace osteltypes
