// Settings section Srv: the server itself. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::srv {

struct Srv {
  base::String ServerName;
  base::Int64 MsgSizeLimit;
  base::String VarDir;
  base::String LocalhostIP;
  base::Bool MigrationMode;
};

inline std::shared_ptr<const Srv> New(const base::CV& cv) {
  return std::make_shared<const Srv>(Srv{.ServerName = base::NewString(cv, "ServerName"),
                                         .MsgSizeLimit = base::NewInt64(cv, "MsgSizeLimit"),
                                         .VarDir = base::NewString(cv, "Vardir"),
                                         .LocalhostIP = base::NewString(cv, "LocalhostIP"),
                                         .MigrationMode = base::NewBool(cv, "MigrationMode")});
}

}  // namespace ostelsettings::srv
