/*
 * Turns the stored MsgSizeLimit, in MiB, into bytes, clamped first so that the product fits.
 */
#include "libs/ostelsettings/srv.h"

#include <algorithm>

namespace ostelsettings::srv {

base::Result<int64_t> Srv::MsgSizeLimitBytes(const base::Context& c) const {
  auto mib = MsgSizeLimit.Get(c);
  if (!mib) return commerr::Err(mib.error());
  // A stored 10 gives 10485760 bytes, and a stored -5 gives 0.
  return std::clamp<int64_t>(*mib, 0, kMaxMsgSizeLimitMiB) * 1048576;
}

}  // namespace ostelsettings::srv
