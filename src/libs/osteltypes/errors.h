// Sentinel errors shared across the plugin contract.
#pragma once

#include "libs/commerr/error.h"

namespace osteltypes {

// "action not found": a named action that the plugin's table lacks.
extern const commerr::Error ErrDoActionNotFound;
// "plugin not found"
extern const commerr::Error ErrPluginsNoSuchPlugin;
// "unsupported plugin interface"
extern const commerr::Error ErrUnsupportedPluginInterface;
// "not implemented yet": operations of plugins whose subsystem is not built yet.
extern const commerr::Error ErrNotImplemented;
// "etag error": a DAV backend's answer, plain or traced, when the If-Match or If-None-Match
// condition of a PUT does not hold (answered 412).
extern const commerr::Error EtagError;
// "no user with this email": a user database knows no user with the address. Each user
// database and its facade give it a name of their own, initialised from this one while
// the program starts, hence inline: it is ready before any of them.
inline const commerr::Error ErrNoUserWithEmail = commerr::New("no user with this email");
// "already delivered": a folder's AddDeliveredMsg found the delivery mark of the copy.
inline const commerr::Error ErrAlreadyDelivered = commerr::New("already delivered");
// "settings refused": a plugin's refusal of a settings form for a reason the administrator
// can act on, before anything of the form is stored. It comes wrapped with the text the
// console shows him, in his language.
inline const commerr::Error ErrSettingsRefused = commerr::New("settings refused");
// "no queue is open": the pass holds no open queue store, so nothing can be queued or
// built in a temporary message of the queue.
inline const commerr::Error ErrNoOpenQueue = commerr::New("no queue is open");

}  // namespace osteltypes
