// Settings section Reports: delivery-problem reports. Each leaf is bound to its key as spelled
// here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::reports {

struct Reports {
  base::Bool AllowNotifyExternalUsers;
  base::Int64 RetryBeforeNotify;
};

inline std::shared_ptr<const Reports> New(const base::CV& cv) {
  return std::make_shared<const Reports>(
      Reports{.AllowNotifyExternalUsers = base::NewBool(cv, "AllowNotifyExternalUsers"),
              .RetryBeforeNotify = base::NewInt64(cv, "RetryBeforeNotify")});
}

}  // namespace ostelsettings::reports
