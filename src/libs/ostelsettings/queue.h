// Settings section Queue: the mail queue and outgoing delivery. Each leaf is bound to its key as
// spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::queue {

struct SendMessages {
  base::String RemoteTLSMinVer;
  base::StringList AllowPlainTransferForDomains;
  base::Int64 TimeoutSec;
};

struct Queue {
  base::Int64 ConcurrentJobs;
  base::Int64 JobTtlMinutes;
  base::Int64List RetryStrategy;
  queue::SendMessages SendMessages;
};

inline std::shared_ptr<const Queue> New(const base::CV& cv) {
  return std::make_shared<const Queue>(
      Queue{.ConcurrentJobs = base::NewInt64(cv, "QueueConcurrentJobs"),
            .JobTtlMinutes = base::NewInt64(cv, "QueueJobTtlMinutes"),
            .RetryStrategy = base::NewInt64List(cv, "SMTPRetryStrategy"),
            .SendMessages = {
                .RemoteTLSMinVer = base::NewString(cv, "RemoteTLSMinVer"),
                .AllowPlainTransferForDomains = base::NewStringList(cv, "SmtpAllowPlainForDomains"),
                .TimeoutSec = base::NewInt64(cv, "QueueSendTimeoutSec")}});
}

}  // namespace ostelsettings::queue
