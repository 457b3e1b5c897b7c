// Sentinel errors of the LDAP user database that callers compare against.
#pragma once

#include "libs/commerr/error.h"

namespace plugins::modules::userdb::ldap::plugin_errors {

// "not connected": no configured server could be dialled and bound. Returned untraced.
extern const commerr::Error ErrNotConnected;
// "no connection with this ID": a source id that was never saved.
extern const commerr::Error ErrNoSuchID;
// "no such sourceID": deleting a source id that was never saved. Returned untraced.
extern const commerr::Error ErrNoSuchSourceID;
// "invalid email": a login or address without "@".
extern const commerr::Error ErrInvalidEmail;
// "no user with this email": the directory holds no user for the address.
extern const commerr::Error ErrNoUser;

// "not implemented": the plugin has no console pages. Returned untraced.
extern const commerr::Error ErrNotImplemented;
// "check_email is empty": the settings check without an address to look up.
extern const commerr::Error ErrCheckEmailEmpty;

}  // namespace plugins::modules::userdb::ldap::plugin_errors
