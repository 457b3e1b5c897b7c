// The console's session store: the whole session lives in the browser's cookie, encrypted
// (AES-128 in counter mode, a fresh IV per value) and authenticated (HMAC-SHA-256) under
// keys that exist only in this process's memory. A restart therefore ends every session.
// Values carry their creation time and are refused once they are an hour old.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "web/server.h"

namespace ctl_ng::session {

inline constexpr const char* kCookieName = "ostelCtlSession";
// The logged-in user's name: "admin" or the mailbox user's address.
inline constexpr const char* kOstelUserName = "OstelUserName";
// Present with "1" only in sessions made by the administrator's login (the INI password).
inline constexpr const char* kOstelIsAdmin = "OstelIsAdmin";

inline constexpr int64_t kMaxAgeSec = 3600;
inline constexpr size_t kMaxEncodedLength = 4096;

// Decoding failures that concern the cookie value itself: forged, made under the keys of
// another start, too old, or not a value of this store at all.
extern const commerr::Error ErrValueTooLong;
extern const commerr::Error ErrValueMalformed;
extern const commerr::Error ErrValueForged;
extern const commerr::Error ErrValueExpired;
extern const commerr::Error ErrValueFromFuture;
// True for the errors above (seen through traces).
bool IsCookieValueError(const commerr::Error& err);

using Values = std::map<std::string, std::string>;

// Unix time in seconds; injectable so tests need not wait an hour.
using NowFunc = std::function<int64_t()>;
int64_t SystemNow();

// One store: its keys are drawn from the system's random source when it is made.
class CookieStore {
 public:
  explicit CookieStore(NowFunc now = SystemNow);
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  // The cookie value for values under the cookie name; refused beyond kMaxEncodedLength.
  commerr::Result<std::string> Encode(std::string_view name, const Values& values) const;
  commerr::Result<Values> Decode(std::string_view name, std::string_view value) const;

  // Decodes the request's cookie into a fresh session. With no cookie: empty values, no
  // error. With a cookie that fails to decode: empty values and the reason. The values are
  // usable in every case.
  struct Decoded {
    Values values;
    commerr::Error err;
  };
  Decoded New(const web::Request& r) const;
  // Sets the cookie on the response: Path "/", no Domain, Max-Age one hour, HttpOnly,
  // SameSite=Strict, and Secure when the request came over TLS.
  commerr::Error Save(const web::Request& r, web::Response& w, const Values& values) const;

 private:
  NowFunc now_;
  unsigned char hash_key_[32];
  unsigned char block_key_[16];
};

// The process-wide store, made (and its keys drawn) on first use.
const CookieStore& Store();

// The first value of the named cookie among the request's Cookie fields; empty when absent.
std::string CookieValue(const web::Headers& headers, std::string_view name);

}  // namespace ctl_ng::session
