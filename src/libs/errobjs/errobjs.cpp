/*
 * Defines the error values declared in errobjs.h. Each is made once, when the program starts, with
 * commerr::New, and callers tell them apart by the value with commerr::Is, not by comparing their
 * text.
 */
#include "libs/errobjs/errobjs.h"

namespace errobjs {

const commerr::Error ErrPluginsUserDBNotLoadedAny = commerr::New("no userdb plugins loaded");
const commerr::Error ErrPluginsMailstorageNotLoadedAny =
    commerr::New("no mailstorage plugins loaded");
const commerr::Error ErrPluginsSmtpQueueNotLoadedAny = commerr::New("no smtp queue plugins loaded");
const commerr::Error ErrPluginsSettingsDbNotLoadedAny =
    commerr::New("no settings db plugins loaded");

const commerr::Error ErrPluginsUserDBProviderNameExists =
    commerr::New("userdb provider with this name exists");

// The queue's delivery outcomes are distinct values, so a caller can pick how to handle a failure
// by which one a Trace wraps, even when the message texts look alike.
const commerr::Error ErrQueueRejectedByRule = commerr::New("queue. deliver rejected by rule");
const commerr::Error ErrQueueSendmailPermanentError =
    commerr::New("queue. send mail permanent error");
const commerr::Error ErrQueueQuotaExceeded =
    commerr::New("queue. deliver failed due to quota exceeded");
const commerr::Error ErrQueueDuplicate = commerr::New("queue. discard duplicate message");
const commerr::Error ErrQueueRetryTimeNotReached = commerr::New("queue. retry time not reached");
const commerr::Error ErrQueueDeliveryFailed = commerr::New("queue. delivery failed");
const commerr::Error ErrQueueSendmailFailed = commerr::New("queue. send mail failed");

}  // namespace errobjs
