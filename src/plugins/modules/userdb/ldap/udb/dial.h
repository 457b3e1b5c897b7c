// Dialling and binding one directory server, shared by the service connection and the
// per-server password check. Internal to this directory.
#pragma once

#include <string>

#include "libs/commerr/error.h"

struct ldap;

namespace plugins::modules::userdb::ldap::udb::detail {

// A TCP connection (TLS from the first byte for ldaps, chain and host name verified),
// not yet bound, within the process-wide dial time-out, which also bounds each later
// answer.
commerr::Result<struct ldap*> Dial(const std::string& uri);
// "invalid credentials": the server refused the DN and password of a bind (it answered
// invalidCredentials or inappropriateAuthentication); other bind errors are failures to ask.
extern const commerr::Error ErrInvalidCredentials;

// A simple bind; an empty DN with an empty password binds anonymously. The error text
// names the URI and the server's answer, never the DN or the password; a refusal of the
// credentials wraps ErrInvalidCredentials.
commerr::Error Bind(struct ldap* ld, const std::string& uri, const std::string& dn,
                    const std::string& password);
void Unbind(struct ldap* ld);

}  // namespace plugins::modules::userdb::ldap::udb::detail
