// Settings section Web: the web console. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::web {

struct Web {
  base::String InboxCn;
};

inline std::shared_ptr<const Web> New(const base::CV& cv) {
  return std::make_shared<const Web>(Web{.InboxCn = base::NewString(cv, "WebInboxCn")});
}

}  // namespace ostelsettings::web
