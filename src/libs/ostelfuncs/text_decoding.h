// Clean UTF-8 out of message text: guessing the charset of a byte string, and collecting
// the decoded text of a message's readable parts for the search index and body rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"

namespace ostelfuncs {

struct ToUtf8Result {
  std::string text;
  std::string charset;  // as the detector names it
  commerr::Error err;   // traced; callers fall back to the unconverted bytes
};

// The charset is guessed from the first 1024 bytes; the whole input is converted. The text
// has NUL bytes and bytes that are not UTF-8 removed.
ToUtf8Result ToUtf8(std::string_view bytes);

// The decoded text of a message that is not multipart, or of each direct part whose media
// type is text/... and whose last Content-Disposition does not contain "attachment"; parts
// of nested multiparts are not visited. A part that cannot be decoded is left out with the
// debug line "GetDecodedText failed: %s"; a damaged structure ends the list early.
std::vector<std::string> MsgDecodedTextParts(const ctx::Context& c, osteltypes::ImapMessage& msg);

// NUL bytes and every run of bytes that is not UTF-8 removed.
std::string CleanText(std::string_view s);

}  // namespace ostelfuncs
