// The greylist store: pairs of client address and sender seen once (grey) and pairs that
// came back (white), kept in the settings database so that every node shares them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace greylist {

// Seconds since the Unix epoch; tests replace it. Returns the previous clock.
using Clock = std::function<int64_t()>;
Clock SetClock(Clock clock);

// The record of a pair, "ip,sender", with "%", "|", "," and control characters of either
// part percent-encoded so that a record can never reach into other settings keys.
std::string Record(const std::string& ip, const std::string& sender);

class Greylist {
 public:
  bool Whitelisted(const ctx::Context& c, const std::string& ip, const std::string& sender) const;
  bool Greylisted(const ctx::Context& c, const std::string& ip, const std::string& sender) const;
  commerr::Error AddInGrey(const ctx::Context& c, const std::string& ip,
                           const std::string& sender) const;
  commerr::Error RefreshWhitelist(const ctx::Context& c, const std::string& ip,
                                  const std::string& sender) const;
  commerr::Error MoveToWhitelist(const ctx::Context& c, const std::string& ip,
                                 const std::string& sender) const;
};

// Opens the store after one attempt to remove expired records (at most one cleaning pass
// per interval across nodes); the attempt's error is returned.
commerr::Result<Greylist> NewGreylist(const ctx::Context& c);

}  // namespace greylist
