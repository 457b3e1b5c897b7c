// The rows of one statement's result, with typed getters. Values are read in the text
// format; a NULL never silently becomes a zero value in the typed getters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

struct pg_result;

namespace pgsql {

class Result {
 public:
  Result() = default;
  // Takes ownership.
  explicit Result(pg_result* r);

  int Rows() const;
  int Cols() const;
  std::string ColName(int col) const;
  // Rows changed by INSERT/UPDATE/DELETE (and rows of SELECT/FETCH); 0 for other commands.
  int64_t Affected() const;

  // The command tag ("INSERT 0 1", "ROLLBACK", ...).
  std::string Command() const;

  bool IsNull(int row, int col) const;
  // The value's text; a NULL reads as "".
  std::string_view Text(int row, int col) const;

  // Typed getters: a NULL fails with ErrNullValue, a text of another shape with ErrBadValue.
  commerr::Result<std::string> String(int row, int col) const;
  commerr::Result<int64_t> Int(int row, int col) const;
  commerr::Result<double> Float(int row, int col) const;
  commerr::Result<bool> Bool(int row, int col) const;
  // A bytea value as its raw bytes (the server's text output decoded, or the binary one as
  // it came).
  commerr::Result<std::string> Bytes(int row, int col) const;
  // One-dimensional arrays; a NULL element fails.
  commerr::Result<std::vector<std::string>> StringArray(int row, int col) const;
  commerr::Result<std::vector<int64_t>> IntArray(int row, int col) const;
  commerr::Result<std::vector<double>> FloatArray(int row, int col) const;

  pg_result* raw() const { return res_.get(); }
  explicit operator bool() const { return res_ != nullptr; }

 private:
  commerr::Error NullError(int row, int col, const char* type) const;
  std::shared_ptr<pg_result> res_;
};

}  // namespace pgsql
