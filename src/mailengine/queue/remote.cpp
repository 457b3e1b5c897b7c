#include <fmt/format.h>

#include "libs/errobjs/errobjs.h"
#include "mailengine/queue/process_queue.h"

namespace mailengine::queue {

commerr::Error smtpSendMsg(const ctx::Context&, osteltypes::DeliveryItem& item,
                  const std::optional<osteltypes::SmartHost>&) {
  // Remote delivery comes with the outgoing SMTP client; until then a foreign recipient
  // waits in the queue like any temporary failure.
  return commerr::Trace(commerr::Wrap(
      errobjs::ErrQueueSendmailFailed,
      fmt::format("remote delivery to {} is not available yet", item.Rcpt)));
}

}  // namespace mailengine::queue
