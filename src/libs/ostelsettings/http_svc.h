// Settings section HTTP: the CalDAV/CardDAV service. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::http_svc {

struct HTTP {
  base::Int64 PlainPort;
  base::Int64 SslPort;
};

inline std::shared_ptr<const HTTP> New(const base::CV& cv) {
  return std::make_shared<const HTTP>(HTTP{.PlainPort = base::NewInt64(cv, "DAVPortHTTP"),
                                           .SslPort = base::NewInt64(cv, "DAVPortHTTPS")});
}

}  // namespace ostelsettings::http_svc
