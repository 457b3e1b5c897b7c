/*
 * Defines the out-of-line sentinel errors declared in the header, each made once by commerr::New.
 */
#include "libs/osteltypes/errors.h"

namespace osteltypes {

// These are made during dynamic initialisation, so static initialisers in other files must not
// rely on them.
const commerr::Error ErrDoActionNotFound = commerr::New("action not found");
const commerr::Error ErrPluginsNoSuchPlugin = commerr::New("plugin not found");
const commerr::Error ErrUnsupportedPluginInterface = commerr::New("unsupported plugin interface");
const commerr::Error ErrNotImplemented = commerr::New("not implemented yet");
const commerr::Error EtagError = commerr::New("etag error");

}  // namespace osteltypes
