// commerr::Result<T>: std::expected<T, Error> where the standard library has it, and a
// small stand-in with the same surface where it does not (clang 14 for the fuzzing build).
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace commerr::detail {
// Where the library has std::expected, Result is that type and the class templates below are not
// compiled.
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace commerr::detail
#else
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace commerr::detail {

// Carries an error into Expected's error state; the rvalue error() lets a temporary's error be
// moved rather than copied.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// The value sits at variant index 0 and the error at index 1, so has_value tests the index;
// reading the other alternative makes std::get throw std::bad_variant_access.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The constraints keep this forwarding constructor from taking an Expected or an Unexpected<E>,
  // which go to the copy constructors and the error constructors instead.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>> &&
             std::is_constructible_v<T, U>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& d) const& {
    // Returns a copy of the value, or d converted to T when holding an error.
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag marks success; a default object is a success whose error is a
// value-initialized E.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : e_(u.error()), has_(false) {}
  template <class G>
  Expected(Unexpected<G>&& u) : e_(std::move(u).error()), has_(false) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {}
  const E& error() const& { return e_; }

 private:
  E e_{};
  bool has_ = true;
};

}  // namespace commerr::detail
#endif
