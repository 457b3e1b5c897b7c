// Remote delivery over SMTP: the pieces of smtpSendMsg that tests reach on their own.
#pragma once

#include <optional>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace mailengine::queue {

struct SmtpCreds {
  std::string User;
  std::string Pass;
};

// One conversation with the server at host (an address; IPv6 in brackets) and port. name
// is that server's host name as the MX record or the smart host setting gives it: STARTTLS
// sends it as SNI (none for an IP literal) and, with credentials, the certificate must
// carry it. The reply text to the end of data; a 2xx there is delivery whatever QUIT
// answers.
commerr::Result<std::string> sendMail(const ctx::Context& c, const std::string& host, int port,
                                      const std::string& name,
                                      const std::optional<SmtpCreds>& creds,
                                      const std::string& from, const std::string& to,
                                      const std::string& msg);

// Signs item.Body with the key of domain; unchanged when the domain has no key.
commerr::Error dkimSign(const ctx::Context& c, osteltypes::DeliveryItem& item,
                        const std::string& domain);

// The outcome of the last failure: ErrQueueSendmailPermanentError (with the remote-server
// notice) for a 5xx reply, else the error itself.
commerr::Error validateSmtpPermErr(const ctx::Context& c, const osteltypes::DeliveryItem& item,
                                   const commerr::Error& err, const std::string& srv_host,
                                   const std::string& srv_addr, bool smart_host);

}  // namespace mailengine::queue
