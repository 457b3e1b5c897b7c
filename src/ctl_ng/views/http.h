// Small HTTP pieces the console's handlers share: redirects, plain error answers, the
// client address, the same-origin test of state-changing posts, and the return-path filter.
#pragma once

#include <string>
#include <string_view>

#include "web/server.h"

namespace ctl_ng::views {

// Sets status and Location; GET and HEAD also get a short HTML note with the link.
void Redirect(const web::Request& r, web::Response& w, std::string_view url, int status);
// A plain-text answer: the text and a line feed.
void PlainError(web::Response& w, std::string_view text, int status);

// The request's remote address up to its last ":", with "[" and "]" trimmed from both ends.
std::string ClientAddress(std::string_view remote_addr);

// Whether a state-changing request comes from a page of this console: Origin, or Referer
// when there is no Origin, must name the scheme's host and port that the request's Host
// field names. Absent or unreadable headers fail.
bool SameOrigin(const web::Request& r);

// rurl when it is a path on this server ("/" then neither "/" nor "\", and no control
// character or blank that a browser would drop or rewrite); "/" otherwise.
std::string SafeReturnPath(std::string_view rurl);


}  // namespace ctl_ng::views
