/*
 * Wraps a name in double quotes and doubles each double quote inside it, so a"b becomes "a""b".
 */
#include "libs/pgsql/ident.h"

namespace pgsql {

commerr::Result<std::string> QuoteIdent(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return commerr::Unexpected(commerr::New("invalid identifier"));
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace pgsql
