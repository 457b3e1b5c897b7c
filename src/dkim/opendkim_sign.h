// The libopendkim call, kept apart: the library's C header declares a `struct dkim`, which
// cannot share a translation unit with namespace dkim.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace dkim_signer {

// The library refused the message's syntax (no From field, a malformed header).
extern const commerr::Error ErrSyntax;

// The DKIM-Signature field (rsa-sha256), ending in CR LF, for a message with CR LF line ends;
// `pem` is the private key as PEM text.
commerr::Result<std::string> SignatureField(std::string_view canon, std::string_view domain,
                                            std::string_view selector, std::string_view pem,
                                            bool relaxed_header, bool relaxed_body,
                                            const std::vector<std::string>& headers);

}  // namespace dkim_signer
