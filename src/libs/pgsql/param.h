// A bound parameter: a value's text, or NULL, or raw bytes in the binary format (bytea).
// Outside values reach SQL only this way; arrays become literals through the one array
// helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pgsql/array.h"

namespace pgsql {

class Param {
 public:
  Param(std::nullopt_t) : null_(true) {}
  Param(std::string v) : text_(std::move(v)) {}
  Param(std::string_view v) : text_(v) {}
  Param(const char* v) : text_(v) {}
  Param(int v) : text_(std::to_string(v)) {}
  Param(long v) : text_(std::to_string(v)) {}
  Param(long long v) : text_(std::to_string(v)) {}
  Param(unsigned long v) : text_(std::to_string(v)) {}
  Param(unsigned long long v) : text_(std::to_string(v)) {}
  Param(double v) : text_(FormatFloat(v)) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  Param(const std::vector<std::string>& v) : text_(ArrayLiteral(v)) {}
  Param(const std::vector<std::optional<std::string>>& v) : text_(ArrayLiteral(v)) {}
  Param(const std::vector<int64_t>& v) : text_(ArrayLiteral(v)) {}
  Param(const std::vector<double>& v) : text_(ArrayLiteral(v)) {}

  // Bytes sent as they are in the binary format, for a bytea parameter: NUL and 8-bit bytes
  // need no escaping and the value is not checked as text.
  static Param Binary(std::string bytes) {
    Param p(std::move(bytes));
    p.binary_ = true;
    return p;
  }

  bool null() const { return null_; }
  bool binary() const { return binary_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool null_ = false;
  bool binary_ = false;
};

using Params = std::vector<Param>;

// Parameters made in place from values: a braced list is copied element by element, so a
// large value (a message's body) moved in here is not copied again.
template <class... T>
Params MakeParams(T&&... values) {
  Params p;
  p.reserve(sizeof...(values));
  (p.emplace_back(std::forward<T>(values)), ...);
  return p;
}

}  // namespace pgsql
