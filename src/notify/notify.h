// Delivery notices: plain-text messages from the delivery daemon that tell a sender their
// message was not delivered (or is still being retried), or warn a recipient that their
// mailbox is nearly full. Each notice is queued like any other message and delivered by a
// later queue pass. Every operation returns an error that its caller only logs: a notice
// never changes the outcome of the delivery it reports on.
#pragma once

#include <cstdint>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace notify {

// The message a notice is about.
struct Notification {
  std::string id;      // the queue message id of the failed message
  std::string sender;  // its envelope sender
  std::string rcpt;    // its envelope recipient
};

// To the sender: the recipient's mailbox is full.
commerr::Error DeliveryMboxFull(const ctx::Context& c, Notification n);
// To the recipient: the mailbox is filled to percent.
commerr::Error DeliveryYourMboxQuotaThreshold(const ctx::Context& c, Notification n,
                                              int64_t percent);
// To the sender: the remote server refused the message. server is "host [address]",
// reply is "(code) text".
commerr::Error DeliveryRemoteSrvFail(const ctx::Context& c, Notification n,
                                     const std::string& server, const std::string& reply);
// To the sender: the retry schedule is used up and the message dropped.
commerr::Error DeliveryRetryExceeded(const ctx::Context& c, Notification n);
// To the sender: delivery failed several times and goes on.
commerr::Error DeliveryRetryThreshold(const ctx::Context& c, Notification n);

// Whether address is in the virtual domain of a domain in migration mode (false when the
// server is not in migration mode or the address has no "@").
bool IsMigrationVirtualSender(const ctx::Context& c, const std::string& address);

}  // namespace notify
