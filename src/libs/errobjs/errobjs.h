// Errors of plugin registration and the delivery outcomes of the queue.
#pragma once

#include "libs/commerr/error.h"

namespace errobjs {

extern const commerr::Error ErrPluginsUserDBNotLoadedAny;       // "no userdb plugins loaded"
extern const commerr::Error ErrPluginsMailstorageNotLoadedAny;  // "no mailstorage plugins loaded"
extern const commerr::Error ErrPluginsSmtpQueueNotLoadedAny;    // "no smtp queue plugins loaded"
extern const commerr::Error ErrPluginsSettingsDbNotLoadedAny;   // "no settings db plugins loaded"
// "userdb provider with this name exists"
extern const commerr::Error ErrPluginsUserDBProviderNameExists;

// Delivery outcomes; callers compare with commerr::Is, which looks through Trace.
extern const commerr::Error ErrQueueRejectedByRule;          // "queue. deliver rejected by rule"
extern const commerr::Error ErrQueueSendmailPermanentError;  // "queue. send mail permanent error"
// "queue. deliver failed due to quota exceeded"
extern const commerr::Error ErrQueueQuotaExceeded;
extern const commerr::Error ErrQueueDuplicate;            // "queue. discard duplicate message"
extern const commerr::Error ErrQueueRetryTimeNotReached;  // "queue. retry time not reached"
extern const commerr::Error ErrQueueDeliveryFailed;       // "queue. delivery failed"
extern const commerr::Error ErrQueueSendmailFailed;       // "queue. send mail failed"

}  // namespace errobjs
