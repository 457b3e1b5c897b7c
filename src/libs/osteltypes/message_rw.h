// The message reader-writer: the raw bytes of one message (header, blank line, body, as
// received) together with the IMAP flags that go with it. The queue stores, the storages
// and the in-memory store implement it.
//
// Ownership: whoever obtains one ends it exactly once, with Close when the message was
// kept or handed on and with Destroy when it was not. A message is written from the start,
// in order. Readers that cannot be sure of the position Seek(0, kSeekStart) first: only
// the in-memory store rewinds by itself in ReadAll. Flags are set before the object is
// handed to a folder's AddMsg, which reads them with GetFlags.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/io.h"

namespace osteltypes {

// Extra values carried with a message; nothing in the server reads them.
using MessageParams = std::map<std::string, std::any>;

class MessageReaderWriter : public ReadSeeker, public Writer {
 public:
  // Ends the object and keeps what was written (a file stays).
  virtual commerr::Error Close() = 0;
  // Ends the object and discards the message (a file is removed).
  virtual commerr::Error Destroy() = 0;
  // The bare name of the backing file; empty when there is none.
  virtual std::string FileName() = 0;
  virtual std::vector<std::string> GetFlags() = 0;
  // The full path of the backing file; empty when there is none.
  virtual std::string Name() = 0;
  // The carried values themselves: changing the map changes the object's.
  virtual MessageParams& Params() = 0;
  // Back to the start of the message.
  virtual commerr::Error ReOpen() = 0;
  // Read (ReadSeeker): from the current position; ErrEOF at the end of the data.
  // The whole message (see the note on the position above).
  virtual commerr::Result<std::string> ReadAll() = 0;
  // Seek (ReadSeeker): origin kSeekStart, kSeekCurrent or kSeekEnd.
  // Replaces the carried flag list.
  virtual void SetFlags(std::vector<std::string> flags) = 0;
  // Bytes of the whole message.
  virtual commerr::Result<int64_t> Size() = 0;
  // Makes what was written durable.
  virtual commerr::Error Sync() = 0;
  // Write (Writer): at the current position, advancing it.
};

}  // namespace osteltypes
