// The in-memory message store: a MessageReaderWriter over a byte buffer. The storages hand
// it out for new messages and parse stored ones through it; the queue stores use it for
// temporary messages. It has no lock: one task at a time.
#pragma once

#include <memory>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/message_rw.h"

namespace helpers {

inline const commerr::Error ErrBytesSeekInvalidWhence =
    commerr::New("bytesReaderWriter.Seek: invalid whence");
inline const commerr::Error ErrBytesSeekNegativePosition =
    commerr::New("bytesReaderWriter.Seek: negative position");

// A store over data (moved in, not copied) at position 0, with no flags and an empty
// parameter map.
std::shared_ptr<osteltypes::MessageReaderWriter> NewBytesReaderWriter(const ctx::Context& c,
                                                                      std::string data = {});

}  // namespace helpers
