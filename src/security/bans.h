// Failed logins and bans by client address. Every login path (SMTP AUTH, IMAP, DAV, the
// web console) reports its failures with AuthFailed; enough failures of one address
// within the lookup window ban it for a while. The listeners and the login handlers ask
// IsBanned before they serve a client. All state lives in the settings database under
// raw keys, so every node sharing the database shares the bans; nothing is kept in memory.
// Expired bans and failure records stop counting at once and leave the lists at the
// periodic CleanExpired (or when the console lists the bans).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace security {

// Keys of the stored state; "%s" is the client address as the caller passed it.
inline constexpr const char* kFailedAuthKey = "security|failedAuth";          // list of addresses
inline constexpr const char* kFirstFailureKey = "security|failedAuth|{}|la";  // Unix seconds
inline constexpr const char* kFailCountKey = "security|failedAuth|{}|ac";     // count
inline constexpr const char* kBannedKey = "security|banned";                  // list of addresses
inline constexpr const char* kBanTimeKey = "security|banned|{}|bt";           // Unix seconds

// A client address that cannot become part of a key: empty, "." or "..", or holding "/",
// "|", NUL or another control character.
extern const commerr::Error ErrInvalidClientAddress;

// One page of banned addresses and the number of all that matched the search.
struct BannedIPs {
  std::vector<std::string> IPs;
  int64_t Total = 0;
};

// Unix time in whole seconds.
using NowFunc = std::function<int64_t()>;
int64_t SystemNow();

// The ban store over the settings database of the context's pass, with a clock.
class Bans {
 public:
  explicit Bans(NowFunc now = SystemNow) : now_(std::move(now)) {}

  // Counts one failed login; true when this failure banned the address.
  commerr::Result<bool> AuthFailed(const ctx::Context& c, const std::string& address) const;
  // Whether the address is banned: listed, not exempt, and the ban not expired. A few
  // reads whatever the number of bans; nothing is written.
  commerr::Result<bool> IsBanned(const ctx::Context& c, const std::string& address) const;
  // Removes the expired bans and the expired failure records of every address.
  commerr::Error CleanExpired(const ctx::Context& c) const;
  // Removes expired bans, then returns one page of the banned addresses whose text
  // contains search (without regard to case). Page 0 is every match; pages count from 1.
  commerr::Result<BannedIPs> GetBannedIPs(const ctx::Context& c, const std::string& search,
                                          int64_t page, int64_t size) const;
  // Lifts the ban of address, or, when it is empty, of every address on the given page.
  commerr::Error UnBanIP(const ctx::Context& c, const std::string& address,
                         const std::string& search, int64_t page, int64_t size) const;

 private:
  NowFunc now_;
};

// The same operations on the system clock.
commerr::Result<bool> AuthFailed(const ctx::Context& c, const std::string& address);
commerr::Result<bool> IsBanned(const ctx::Context& c, const std::string& address);
commerr::Error CleanExpired(const ctx::Context& c);
commerr::Result<BannedIPs> GetBannedIPs(const ctx::Context& c, const std::string& search,
                                        int64_t page, int64_t size);
commerr::Error UnBanIP(const ctx::Context& c, const std::string& address, const std::string& search,
                       int64_t page, int64_t size);

}  // namespace security
