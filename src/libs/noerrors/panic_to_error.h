// Runs a sequence of Must* calls and turns the first thrown failure into an error value.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "libs/commerr/error.h"

namespace noerrors {

// Returns no error when fn returns normally. A thrown Panic holding an error gives that
// error unchanged; a thrown text gives an error with exactly that text; any other thrown
// value gives "error type: %T; error value: %v"; a std::exception gives its what().
commerr::Error PanicToError(const std::function<void()>& fn);

// The name a value's type is shown with in "error type: ..." texts.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, unsigned>) return "uint";
  else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else return typeid(U).name();
}

// Throws any value the way a failing Must* accessor would.
template <class T>
[[noreturn]] void Throw(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, commerr::Error>) throw commerr::Panic(v);
  else if constexpr (std::is_convertible_v<U, std::string>) throw commerr::Panic(std::string(v));
  else throw commerr::Panic(TypeName<U>(), fmt::format("{}", v));
}

}  // namespace noerrors
