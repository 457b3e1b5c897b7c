/*
 * Writes the text, then flushes it. A failed write skips the flush. Errors other than a closed
 * connection are logged at debug level with a trace.
 */
#include "util/append_msg.h"

#include "libs/journal/journal.h"
#include "libs/net/errors.h"

namespace util {

void AppendMsg(const ctx::Context& c, net::BufferedWriter& w, std::string_view text) {
  commerr::Error err = w.Write(text);
  if (err && !net::IsClosed(err)) {
    journal::Debug(c, commerr::Trace(err));
    return;
  }
  err = w.Flush();
  if (err && !net::IsClosed(err)) journal::Debug(c, commerr::Trace(err));
}

}  // namespace util
