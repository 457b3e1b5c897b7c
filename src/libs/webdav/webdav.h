// What the CalDAV and CardDAV layers and the server's backends use of the WebDAV layer
// directly: the If-Match and If-None-Match header values and the status-carrying error.
#pragma once

#include <string>

#include "libs/commerr/error.h"

namespace webdav {

// The value of an If-Match or If-None-Match header, as received.
struct ConditionalMatch {
  std::string Text;

  bool IsSet() const { return !Text.empty(); }
  bool IsWildcard() const { return Text == "*"; }
  // The entity tag without its quotes and escapes. A weak tag ("W/" prefix) or a list of
  // tags does not unquote and fails with "webdav: failed to unquote ETag: ...".
  commerr::Result<std::string> ETag() const;
};

// An error that answers with the HTTP status code, caused by cause.
commerr::Error NewHTTPError(int code, commerr::Error cause);

}  // namespace webdav
