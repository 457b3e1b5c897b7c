// Settings section Srv: the server itself. Each leaf is bound to its key as spelled here.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::srv {

// The largest MsgSizeLimit, in MiB, whose size in bytes still fits in int64_t.
inline constexpr int64_t kMaxMsgSizeLimitMiB = std::numeric_limits<int64_t>::max() / 1048576;

struct Srv {
  base::String ServerName;
  base::Int64 MsgSizeLimit;
  base::String VarDir;
  base::String LocalhostIP;
  base::Bool MigrationMode;

  // MsgSizeLimit in bytes; the stored value is in MiB and anything may have been stored,
  // so it is read within 0 .. kMaxMsgSizeLimitMiB. Every size check goes through here.
  base::Result<int64_t> MsgSizeLimitBytes(const base::Context& c) const;
};

inline std::shared_ptr<const Srv> New(const base::CV& cv) {
  return std::make_shared<const Srv>(Srv{.ServerName = base::NewString(cv, "ServerName"),
                                         .MsgSizeLimit = base::NewInt64(cv, "MsgSizeLimit"),
                                         .VarDir = base::NewString(cv, "Vardir"),
                                         .LocalhostIP = base::NewString(cv, "LocalhostIP"),
                                         .MigrationMode = base::NewBool(cv, "MigrationMode")});
}

}  // namespace ostelsettings::srv
