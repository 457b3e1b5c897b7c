// The failures every connection, listener and dialer reports. Callers test them with
// commerr::Is (or the Is* helpers), since the texts carry the operation and addresses.
#pragma once

#include <string>

#include "libs/commerr/error.h"

namespace net {

// The peer reset the connection (it ended it without an orderly close).
inline const commerr::Error ErrReset = commerr::New("connection reset by peer");
// A read, write, dial or accept that passed its deadline.
inline const commerr::Error ErrTimeout = commerr::New("i/o timeout");
// Use of a connection or listener after Close.
inline const commerr::Error ErrClosed = commerr::New("use of closed network connection");
// The peer ended the stream before any byte of the requested read.
inline const commerr::Error ErrEOF = commerr::New("EOF");
// The peer ended the stream in the middle of a read that needed more bytes.
inline const commerr::Error ErrUnexpectedEOF = commerr::New("unexpected EOF");
// A line longer than the reader's limit.
inline const commerr::Error ErrLineTooLong = commerr::New("line too long");
// An accept failure worth retrying after a pause (descriptor or memory shortage).
inline const commerr::Error ErrTemporary = commerr::New("temporary failure");

// The system's text for an errno value with a lower-case first letter ("connection
// refused"), the form every network and file error text of the server uses.
std::string ErrnoText(int err);

inline bool IsTimeout(const commerr::Error& err) { return commerr::Is(err, ErrTimeout); }
inline bool IsClosed(const commerr::Error& err) { return commerr::Is(err, ErrClosed); }
inline bool IsEOF(const commerr::Error& err) { return commerr::Is(err, ErrEOF); }
inline bool IsReset(const commerr::Error& err) { return commerr::Is(err, ErrReset); }
inline bool IsTemporary(const commerr::Error& err) { return commerr::Is(err, ErrTemporary); }

}  // namespace net
