// Errors as values: a cheap shared handle (empty = no error), sentinel comparison by
// identity, traces of the call sites an error passed through, and Result<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/expected.h"
#include "libs/commerr/source_location.h"

namespace commerr {

class ErrorImpl;

// Error is a shared, possibly empty handle. Two handles are the same error when they
// point to the same object; sentinels are compared that way (see Is).
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Text() const;
  const ErrorImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<ErrorImpl>& shared() const { return impl_; }
  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<ErrorImpl> impl_;
};

class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  // The error this one wraps, if any (for Is through wrapping).
  virtual Error Unwrap() const { return {}; }
};

template <class T>
using Result = detail::Expected<T, Error>;
using Unexpected = detail::Unexpected<Error>;

// A new distinct error with the given text.
Error New(std::string text);
// An error with its own text that wraps another, so Is(result, inner-target) holds.
Error Wrap(Error inner, std::string text);

// Appends the caller's frame to a traced error (in place) or starts a trace.
Error Trace(Error err, SourceLocation loc = SourceLocation::current());
// Traces err and wraps it for returning from a Result-returning function.
inline Unexpected Err(Error err, SourceLocation loc = SourceLocation::current()) {
  return Unexpected(Trace(std::move(err), loc));
}

bool IsTracedError(const Error& err);
// The first error of a traced error, or the error itself.
Error UnTrace(const Error& err);
// Whether err, looked at through traces and wrapping, is target.
bool Is(const Error& err, const Error& target);
// Frames of a traced error (innermost first); empty for other errors.
std::vector<std::string> Frames(const Error& err);

// Builds the frame text "Fn[.../dir/file:line]" for a call site.
std::string FrameText(const SourceLocation& loc);
// Trims a compiler signature to its qualified function name ("ns::Class::Fn").
std::string QualifiedName(std::string_view signature);

// The value thrown by Must* accessors; PanicToError turns it back into an error.
class Panic {
 public:
  explicit Panic(Error err) : err_(std::move(err)) {}
  explicit Panic(std::string text) : text_(std::move(text)), is_text_(true) {}
  explicit Panic(const char* text) : text_(text), is_text_(true) {}
  // Any other value: its type name and value text.
  Panic(std::string type_name, std::string value_text)
      : text_(std::move(value_text)), type_(std::move(type_name)) {}

  const Error& error() const { return err_; }
  bool is_text() const { return is_text_; }
  const std::string& text() const { return text_; }
  const std::string& type_name() const { return type_; }

 private:
  Error err_;
  std::string text_;
  std::string type_;
  bool is_text_ = false;
};

// Throws err as a Panic when it is an error; used by Must* accessors.
inline void MustOk(const Error& err) {
  if (err) throw Panic(err);
}
template <class T>
T Must(Result<T> r) {
  if (!r) throw Panic(r.error());
  return std::move(*r);
}

}  // namespace commerr
