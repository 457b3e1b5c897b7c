// Identifiers in SQL text, for the few statements that cannot take them as parameters
// (CREATE DATABASE, DROP ...). Values never go this way: they are bound.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace pgsql {

// "name" with embedded double quotes doubled; an empty name or one holding a NUL byte is
// refused.
commerr::Result<std::string> QuoteIdent(std::string_view name);

}  // namespace pgsql
