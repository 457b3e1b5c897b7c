// Conversions of domain names, alone or as the domain part of an address, between their
// Unicode form and their ASCII (Punycode, "xn--") form, label by label.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace util {

// "invalid email address: %s": an address text without a domain part.
extern const commerr::Error ErrInvalidEmailAddress;
// A domain that cannot be converted: an empty label, or a label that is no valid IDNA.
extern const commerr::Error ErrIdna;

// The domain in ASCII form; either form is accepted.
commerr::Result<std::string> IdnaDomainToPunycode(std::string_view domain);

// The address (taken from between "<" and ">" when it has them) as local part, "@" and
// its domain in Unicode form. Text outside the brackets and after a second "@" is dropped.
commerr::Result<std::string> IdnaAddressDomainToUnicode(std::string_view address);
// The same with the domain in ASCII form.
commerr::Result<std::string> IdnaAddressDomainToPunycode(std::string_view address);

}  // namespace util
