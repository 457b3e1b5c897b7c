/*
 * Defines the sentinel error values once at static initialisation. Callers match against these
 * same values with == or commerr::Is. ErrNoUser is the shared osteltypes error itself, not a new
 * error of this plugin.
 */
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"

#include "libs/osteltypes/errors.h"

namespace plugins::modules::userdb::ldap::plugin_errors {

const commerr::Error ErrNotConnected = commerr::New("not connected");
const commerr::Error ErrNoSuchID = commerr::New("no connection with this ID");
const commerr::Error ErrNoSuchSourceID = commerr::New("no such sourceID");
const commerr::Error ErrInvalidEmail = commerr::New("invalid email");
const commerr::Error ErrNoUser = osteltypes::ErrNoUserWithEmail;
const commerr::Error ErrNotImplemented = commerr::New("not implemented");
const commerr::Error ErrCheckEmailEmpty = commerr::New("check_email is empty");

}  // namespace plugins::modules::userdb::ldap::plugin_errors
