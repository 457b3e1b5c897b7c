// BODY[<section>] answered from the bytes of a stored message, the same way by every mail
// storage: which entity the part numbers of a section name, down into attached messages,
// and what each section word answers with of that entity.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/imapgrammar/fetch_items.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/io.h"

namespace imapgrammar {

// The reply text ("BODY[<section>]<origin> <literal>") of a BODY item with brackets, read
// from message, a stream at the first byte of the stored message. The stream is read only
// as far as the item needs: a header section of the message itself reads its header alone.
// A part that is not there answers with an empty section (the empty line for HEADER and
// HEADER.FIELDS). BODY[] of the whole message is the stored bytes, which the storage holds;
// here it is the header as read and the body.
std::string SectionReply(const ctx::Context& c, const FetchItem& item,
                         std::shared_ptr<osteltypes::Reader> message);

// A header as a section answers with it, from an iterator over its fields: each field's
// bytes as read without the blanks around them, line ends made CRLF, one field a line, then
// the empty line. names (upper case) passes only the fields it lists when keep, only the
// others when not.
std::string HeaderBlock(osteltypes::ImapMessageHeaderFields& fields,
                        const std::vector<std::string>* names = nullptr, bool keep = true);

}  // namespace imapgrammar
