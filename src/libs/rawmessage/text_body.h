// Decoding of a text body on request: the transfer encoding undone, then the charset
// converted to UTF-8, both streaming.
#pragma once

#include <memory>
#include <string_view>

#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/io.h"

namespace rawmessage {

// The decoded stream. Transfer encodings "7bit", "8bit", "binary" and "" pass through,
// "base64" and "quoted-printable" are decoded (any case); anything else fails with
// "unhandled encoding %q". The charset is looked up with FindCharset; "charset %q:
// unsupported charset" when it is unknown. On a failure the value is body itself, so a
// caller may fall back to the raw bytes.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::Reader>> TextBodyReader(
    std::string_view transfer_encoding, std::string_view charset,
    std::shared_ptr<osteltypes::Reader> body);

}  // namespace rawmessage
