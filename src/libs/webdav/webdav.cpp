/*
 * Implements the two functions declared in the public WebDAV header by passing each to the
 * internal layer: ETag parsing goes to the ETag text form, and the HTTP error goes to the internal
 * error maker.
 */
#include "libs/webdav/webdav.h"

#include "libs/webdav/internal/errors.h"
#include "libs/webdav/internal/text_forms.h"

namespace webdav {

commerr::Result<std::string> ConditionalMatch::ETag() const {
  internal::ETag tag;
  // Any text that the ETag text form will not unquote comes back as an error, including the empty
  // value and "*".
  if (commerr::Error err = tag.UnmarshalText(Text)) return commerr::Unexpected(err);
  return tag.Text;
}

commerr::Error NewHTTPError(int code, commerr::Error cause) {
  return internal::MakeHTTPError(code, std::move(cause));
}

}  // namespace webdav
