// The read-only view of one stored message (or one of its parts) that FETCH and SEARCH
// read: the parsed header, the body as a stream read once, the parts. The view the folder
// opens over a message file owns that file; part views share the parsed message and own
// no file. A user that needs the message twice opens a second view.
#pragma once

#include <memory>

#include "libs/osteltypes/imap.h"
#include "libs/rawmessage/entity.h"

namespace plugins::modules::mailstorage::maildir {

class MaildirFileReaderWriter;

// "not a text": decoded text asked of a part whose media type is not text/...
extern const commerr::Error ErrNotAText;

// A view over an entity parsed from fp (none for a part view).
std::shared_ptr<osteltypes::ImapMessage> NewMessageView(
    osteltypes::ImapMsgInfo info, std::shared_ptr<rawmessage::RawEntity> msg,
    std::shared_ptr<MaildirFileReaderWriter> fp);

}  // namespace plugins::modules::mailstorage::maildir
