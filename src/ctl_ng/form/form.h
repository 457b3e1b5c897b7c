// Reading posted console forms: URL queries and url-encoded bodies, and multipart bodies
// (GMime). Everything here takes outside input and must never fail other than by an error
// value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace ctl_ng::form {

// Field name -> its values in the order they came (a field may repeat).
using Fields = std::map<std::string, std::vector<std::string>>;

struct File {
  std::string filename;
  std::string content;
};
using Files = std::map<std::string, std::vector<File>>;

// "invalid URL escape", "invalid semicolon separator in query".
extern const commerr::Error ErrInvalidEscape;
extern const commerr::Error ErrSemicolon;
// The body is not multipart/form-data (not an error for the console, which then reads only
// the query and a url-encoded body).
extern const commerr::Error ErrNotMultipart;
extern const commerr::Error ErrMalformedMultipart;

// Decodes %XX escapes and "+" as a blank.
commerr::Result<std::string> QueryUnescape(std::string_view s);

// Adds the pairs of a query ("a=1&b=2") to out. Pairs that cannot be read are skipped; the
// first such failure is returned (the pairs that could be read are kept).
commerr::Error ParseQuery(std::string_view query, Fields& out);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

// Adds the fields and files of a multipart/form-data body to fields and files. A part
// without a field name is skipped; a part with a file name is a file.
commerr::Error ParseMultipart(std::string_view content_type, std::string_view body, Fields& fields,
                              Files& files);

// The form of a request: the URL query, then a url-encoded or multipart body (only for
// POST, PUT and PATCH). Failures of the query or of the body are returned after everything
// readable was read; a body of another type is simply not read.
struct Parsed {
  Fields fields;
  Files files;
  commerr::Error err;
};
Parsed ParseForm(std::string_view method, std::string_view query, std::string_view content_type,
                 std::string_view body);

}  // namespace ctl_ng::form
