// Settings section SpamAV: scanning through an external milter. Each leaf is bound to its key as
// spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::spamav {

struct SpamAV {
  base::Bool MilterScan;
  base::String MilterHostPort;
  base::Int64 MilterNetTimeout;
  base::String SpamScoreMimeHeader;
};

inline std::shared_ptr<const SpamAV> New(const base::CV& cv) {
  return std::make_shared<const SpamAV>(
      SpamAV{.MilterScan = base::NewBool(cv, "MilterScan"),
             .MilterHostPort = base::NewString(cv, "MilterHostPort"),
             .MilterNetTimeout = base::NewInt64(cv, "MilterNetTimeout"),
             .SpamScoreMimeHeader = base::NewString(cv, "SpamScoreMimeHeader")});
}

}  // namespace ostelsettings::spamav
