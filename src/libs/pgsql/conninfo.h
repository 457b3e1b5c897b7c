// Connection strings for libpq, built so that no value can break out of its place: the
// keyword/value form quotes every value, the URL form percent-encodes every component.
// Both are checked against libpq's own parser in the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pgsql {

struct ConnParams {
  std::string host;  // a name, an address, or a socket directory; empty: libpq's default
  int port = 0;      // 0 (or below): libpq's default. Sent as it is otherwise.
  std::string dbname;
  std::string user;
  std::string password;
  std::string sslmode;  // empty: libpq's default
  std::string client_encoding = "UTF8";
  // When false, a port of 0 or below is sent too (libpq then refuses it) instead of
  // falling back to the default port.
  bool default_port_when_unset = true;
};

// "host='...' port='...' ..." with every value single-quoted; empty values are left out.
std::string ConnInfo(const ConnParams& p);
// "postgres://user:password@host:port/dbname?sslmode=...&client_encoding=..." with every
// component percent-encoded.
std::string ConnUrl(const ConnParams& p);

// A keyword/value conninfo value: single quotes with backslash and quote escaped.
std::string QuoteConnValue(std::string_view v);
// Every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string PercentEncode(std::string_view v);

// The password of a connection string (either form), read with libpq's parser; empty when
// it has none or does not parse.
std::string PasswordOf(const std::string& conninfo);
// text with every occurrence of the password, in each form a connection string may show
// it, replaced by "xxxxx". Used on every message that may echo a connection string.
std::string Redact(std::string text, const std::string& password);

}  // namespace pgsql
