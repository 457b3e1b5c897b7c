/*
 * Holds one libpq result behind a shared_ptr that calls PQclear, so copies share it and the last
 * copy frees it. Every getter treats an empty Result or an out-of-range cell as NULL. The typed
 * getters turn a NULL into ErrNoRows or ErrNullValue through NullError and leave parsing to the
 * shared parsers.
 */
#include "libs/pgsql/result.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>

#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"

namespace pgsql {

Result::Result(pg_result* r) : res_(r, PQclear) {}

// An empty Result reports zero rows and zero columns.
int Result::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int Result::Cols() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string Result::ColName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

int64_t Result::Affected() const {
  if (!res_) return 0;
  std::string_view t = PQcmdTuples(res_.get());
  int64_t v = 0;
  // PQcmdTuples is empty for commands that count nothing, so from_chars reads nothing and v stays
  // 0; for "INSERT 0 1" it is "1".
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::string Result::Command() const {
  const char* t = res_ ? PQcmdStatus(res_.get()) : nullptr;
  return t ? t : "";
}

bool Result::IsNull(int row, int col) const {
  // Out-of-range cells read as NULL, so Text and the getters never pass a bad index to libpq.
  return !res_ || row < 0 || col < 0 || row >= Rows() || col >= Cols() ||
         PQgetisnull(res_.get(), row, col);
}

std::string_view Result::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  // The length comes from PQgetlength, so a value holding a NUL byte is not cut at it.
  return {PQgetvalue(res_.get(), row, col), size_t(PQgetlength(res_.get(), row, col))};
}

commerr::Error Result::NullError(int row, int col, const char* type) const {
  // An empty result asked for Int(0, 0) yields ErrNoRows wrapped as "no value at row 0 column 0",
  // not ErrNullValue.
  if (row < 0 || col < 0 || row >= Rows() || col >= Cols())
    return commerr::Wrap(ErrNoRows, fmt::format("no value at row {} column {}", row, col));
  return commerr::Wrap(ErrNullValue, fmt::format("cannot read NULL into {}", type));
}

commerr::Result<std::string> Result::String(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "text"));
  return std::string(Text(row, col));
}
commerr::Result<std::string> Result::Bytes(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "bytes"));
  // Format 1 means the column came in binary, so its bytes are already raw.
  if (PQfformat(res_.get(), col) == 1) return std::string(Text(row, col));
  size_t n = 0;
  // Text-format bytea is decoded into a buffer libpq allocates, so it is copied into out and freed
  // with PQfreemem.
  unsigned char* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), row, col)), &n);
  if (!raw) return commerr::Unexpected(commerr::Wrap(ErrBadValue, "invalid bytea value"));
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}
commerr::Result<int64_t> Result::Int(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "int64"));
  return ParseInt(Text(row, col));
}
commerr::Result<double> Result::Float(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "float64"));
  return ParseFloat(Text(row, col));
}
commerr::Result<bool> Result::Bool(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "bool"));
  return ParseBool(Text(row, col));
}
commerr::Result<std::vector<std::string>> Result::StringArray(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "text array"));
  return ParseTextArray(Text(row, col));
}
commerr::Result<std::vector<int64_t>> Result::IntArray(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "int64 array"));
  return ParseIntArray(Text(row, col));
}
commerr::Result<std::vector<double>> Result::FloatArray(int row, int col) const {
  if (IsNull(row, col)) return commerr::Unexpected(NullError(row, col, "float64 array"));
  return ParseFloatArray(Text(row, col));
}

}  // namespace pgsql
