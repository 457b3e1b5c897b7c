// The error of the DAV layer that carries an HTTP status, and the error texts that may
// reach a DAV client.
#pragma once

#include <fmt/format.h>

#include <string>

#include "libs/commerr/error.h"

namespace webdav::internal {

// An HTTP status with the error behind it (Err may be empty). Its text is the code, a blank
// and the reason phrase, then ": " and the text of Err when there is one. Unwrapping passes
// through it to Err; a traced error offers no unwrapping step, so an HTTPError inside a
// traced one is found only after the trace is removed.
class HTTPError final : public commerr::ErrorImpl {
 public:
  HTTPError(int code, commerr::Error err) : Code(code), Err(std::move(err)) {}
  std::string Text() const override;
  commerr::Error Unwrap() const override { return Err; }

  const int Code;
  const commerr::Error Err;
};

commerr::Error MakeHTTPError(int code, commerr::Error err = {});

// An HTTPError whose Err is the formatted text.
template <class... Args>
commerr::Error HTTPErrorf(int code, fmt::format_string<Args...> format, Args&&... args) {
  return MakeHTTPError(code, commerr::New(fmt::format(format, std::forward<Args>(args)...)));
}

// The cause of an HTTPError that is answered with its status alone, without a body: the
// answer of an operation that a protocol does not support. Compared by identity.
inline const commerr::Error ErrNoBody = commerr::New("no body");

// The first HTTPError met by unwrapping err (not looking inside a traced error), or null.
const HTTPError* FindHTTPError(const commerr::Error& err);
// Whether unwrapping err finds an HTTPError with code 404.
bool IsNotFound(const commerr::Error& err);

// The text of err as a DAV client may see it: the text of each error with every trace of
// the server core removed, at any depth, so that no function name or source line leaves
// the server.
std::string UntracedText(const commerr::Error& err);

// The text an answer with status code carries for err. A failure of the server itself (code
// 500 and above) says nothing of its cause to the client, only the status; its text goes to
// the server's log instead. Below 500 it is UntracedText: it tells what was wrong with the
// request.
std::string AnswerText(int code, const commerr::Error& err);

}  // namespace webdav::internal
