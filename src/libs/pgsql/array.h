// One-dimensional PostgreSQL arrays in their text form: the literals sent as bound
// parameters, and the server's output read back. Every array that crosses the wrapper
// goes through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace pgsql {

// "{"a","b\"c",NULL}": every text element double-quoted with '\' and '"' escaped, so
// empty texts, blanks, commas, braces and the word NULL stay plain data.
std::string ArrayLiteral(const std::vector<std::string>& v);
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& v);
std::string ArrayLiteral(const std::vector<int64_t>& v);
std::string ArrayLiteral(const std::vector<double>& v);
std::string ArrayLiteral(const std::vector<bool>& v);

// The text form of a float8 value that reads back as the same value: shortest round-trip
// digits, "NaN", "Infinity", "-Infinity".
std::string FormatFloat(double v);

// Reads a one-dimensional array in the server's text output (also accepted: blanks around
// elements, an optional "[lo:hi]=" bounds prefix, unquoted and backslash-escaped
// elements). NULL elements are nullopt. Anything else is ErrBadArray.
commerr::Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view text);

// ParseArray, then each element converted; a NULL element or one that does not read as the
// type fails.
commerr::Result<std::vector<std::string>> ParseTextArray(std::string_view text);
commerr::Result<std::vector<int64_t>> ParseIntArray(std::string_view text);
commerr::Result<std::vector<double>> ParseFloatArray(std::string_view text);

// Scalars in the server's text output.
commerr::Result<int64_t> ParseInt(std::string_view text);
commerr::Result<double> ParseFloat(std::string_view text);
commerr::Result<bool> ParseBool(std::string_view text);

}  // namespace pgsql
