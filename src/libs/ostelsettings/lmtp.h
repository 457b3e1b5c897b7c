// Settings section LMTP: delivery of local mail over LMTP. Each leaf is bound to its key as spelled
// here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::lmtp {

struct LMTP {
  base::Bool Delivery;
  base::String Host;
  base::Int64 Port;
};

inline std::shared_ptr<const LMTP> New(const base::CV& cv) {
  return std::make_shared<const LMTP>(LMTP{.Delivery = base::NewBool(cv, "LMTPDelivery"),
                                           .Host = base::NewString(cv, "LMTPHost"),
                                           .Port = base::NewInt64(cv, "LMTPPort")});
}

}  // namespace ostelsettings::lmtp
