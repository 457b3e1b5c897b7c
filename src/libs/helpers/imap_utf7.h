// Folder names between plain UTF-8 and IMAP modified UTF-7, as every storage, the mailbox
// engine and the console convert them.
#pragma once

#include <string>
#include <string_view>

namespace helpers {

// The modified UTF-7 form; the empty text when encoding fails.
std::string ToImap4Utf7(std::string_view text);
// The UTF-8 form; the empty text when text is not valid modified UTF-7 (callers take an
// empty result as failure).
std::string FromImap4Utf7(std::string_view text);

}  // namespace helpers
