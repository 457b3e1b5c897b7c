// What the reader, the checks, the writer and the jCal form share: letter case, UTF-8, the
// value types of properties, and the text forms of the typed values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/webdav/ical/ical.h"

namespace webdav::ical {

bool ValidUTF8(std::string_view s);

enum class Type {
  kText,
  kTextList,       // CATEGORIES, RESOURCES: several texts joined by ","
  kRequestStatus,  // texts joined by ";"
  kDate,
  kDateTime,
  kTime,
  kDuration,
  kPeriod,
  kRecur,
  kUtcOffset,
  kInteger,
  kFloat,
  kGeo,  // two floats joined by ";"
  kBoolean,
  kCalAddress,
  kUri,
  kBinary,
  kUnknown,  // passed through as written
};

// The type of a property's value: its VALUE parameter when that names a type of this list,
// else the default of RFC 5545 for its name (compared in upper case); kUnknown otherwise.
Type TypeOf(const Property& p);
// The default type of a property name, and the jCal name of a type.
Type DefaultType(std::string_view upperName);
std::string_view JCalTypeName(Type t);
std::optional<Type> TypeFromName(std::string_view lowerName);
// The value split at "," for the types that hold lists (escapes of texts left in place).
std::vector<std::string_view> SplitList(std::string_view value, Type t);
// Splits at sep where it is not escaped by a backslash.
std::vector<std::string_view> SplitUnescaped(std::string_view s, char sep);
std::string UnescapeText(std::string_view s);
std::string EscapeText(std::string_view s);

// Checks of one value (one item of a list) of a type.
bool ValidValue(std::string_view v, Type t);
bool ValidDate(std::string_view v);
bool ValidDateTime(std::string_view v);
bool ValidRecur(std::string_view v);

}  // namespace webdav::ical
