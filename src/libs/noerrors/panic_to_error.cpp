/*
 * Runs fn and maps whatever it throws to an error value, preferring a Panic's own error, then its
 * text, then its type and value.
 */
#include "libs/noerrors/panic_to_error.h"

#include <exception>

namespace noerrors {

commerr::Error PanicToError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const commerr::Panic& p) {
    if (p.error()) return p.error();
    if (p.is_text()) return commerr::New(p.text());
    return commerr::New(fmt::format("error type: {}; error value: {}", p.type_name(), p.text()));
  } catch (const std::exception& e) {
    return commerr::New(e.what());
  } catch (...) {
    return commerr::New("error type: unknown; error value: unknown");
  }
  // A default Error means fn returned normally.
  return {};
}

}  // namespace noerrors
