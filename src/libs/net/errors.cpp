/*
 * Turns an errno value into the system's text, lower-casing a leading capital unless a second
 * capital follows it ("Connection refused" becomes "connection refused").
 */
#include "libs/net/errors.h"

#include <cstring>

namespace net {

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

}  // namespace net
