// Settings section Log: logging switches. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::log {

struct Log {
  base::Bool ConnOpenClose;
};

inline std::shared_ptr<const Log> New(const base::CV& cv) {
  return std::make_shared<const Log>(Log{.ConnOpenClose = base::NewBool(cv, "LogConnOpenClose")});
}

}  // namespace ostelsettings::log
