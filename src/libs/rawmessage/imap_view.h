// Read-only views of a raw message as an ImapMessage: its header, its raw body, its parts
// by section number and its text decoded to UTF-8, over the raw entity reader. Nothing is
// decoded or re-encoded except by GetDecodedText; GetAsBytes gives the bytes as they were
// read. A body is a forward-only stream: one body-reading operation per view.
//
// Two forms, one for the mail storages and one for the queue stores:
// - the stored-message view (GetRawImapMessage) owns the reader-writer it was made from;
//   Close closes it; an attached info travels to part views;
// - the queued-message view (NewQueuedMessage) keeps the caller's seekable reader without
//   owning it; Close and SetInfo do nothing; every part taken by section number seeks the
//   same reader; a decoding failure of GetDecodedText comes back as the decoder gave it.
// MIME nesting deeper than kMaxMimeDepth is an opaque leaf.
#pragma once

#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/message_rw.h"

namespace rawmessage {

// "not a text": GetDecodedText on an entity whose media type is not text/...
extern const commerr::Error ErrNotText;
// "no source reader": SeekBody of a view that has none (a part read through
// MultipartReader).
extern const commerr::Error ErrNoSource;

// Seeks rw to its start and parses the header; the view owns rw.
commerr::Result<std::shared_ptr<osteltypes::ImapMessage>> GetRawImapMessage(
    const ctx::Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> rw);

// Parses the header from the reader's current position; the caller keeps the reader.
commerr::Result<std::shared_ptr<osteltypes::ImapMessage>> NewQueuedMessage(
    std::shared_ptr<osteltypes::ReadSeeker> source);

}  // namespace rawmessage
