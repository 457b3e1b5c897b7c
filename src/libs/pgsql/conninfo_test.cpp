#include "libs/pgsql/conninfo.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

#include "libs/pgsql/ident.h"

namespace pgsql {
namespace {

// What libpq's own parser makes of a connection string.
std::map<std::string, std::string> Parsed(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  std::map<std::string, std::string> out;
  if (!opts) {
    out["<error>"] = "1";
    return out;
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val) out[o->keyword] = o->val;
  PQconninfoFree(opts);
  return out;
}

struct Values {
  const char* name;
  ConnParams p;
};

std::vector<Values> Hostile() {
  auto make = [](std::string host, std::string db, std::string user, std::string pw) {
    ConnParams p;
    p.host = std::move(host);
    p.port = 5432;
    p.dbname = std::move(db);
    p.user = std::move(user);
    p.password = std::move(pw);
    p.sslmode = "allow";
    return p;
  };
  return {
      {"plain", make("db.example.test", "ostel_settings", "postgres", "secret")},
      {"blanks", make("127.0.0.1", "my db", "a user", "p w")},
      {"quotes", make("h", "d'b", "u'\\'", "p'w\\\\ x=y")},
      {"keywords inside values",
       make("h host=evil", "x dbname=other", "u password=x", "' sslmode=disable")},
      {"url delimiters", make("h", "d/b?x#y&z", "us@er:name", "p@ss:w/o?r#d%20&x=")},
      {"url as dbname", make("h", "postgres://evil@other/db", "u", "pw")},
      {"unicode", make("h", "база", "пользователь", "пароль ✓")},
      {"ipv6", make("::1", "d", "u", "p")},
      {"unix socket dir", make("/var/run/postgresql", "d", "u", "p")},
  };
}

TEST(ConnInfo, LibpqReadsBackEveryValue) {
  for (const auto& [name, p] : Hostile()) {
    for (const std::string& s : {ConnInfo(p), ConnUrl(p)}) {
      auto got = Parsed(s);
      EXPECT_EQ(got.count("<error>"), 0u) << name << ": " << s;
      EXPECT_EQ(got["host"], p.host) << name << ": " << s;
      EXPECT_EQ(got["port"], "5432") << name;
      EXPECT_EQ(got["dbname"], p.dbname) << name << ": " << s;
      EXPECT_EQ(got["user"], p.user) << name << ": " << s;
      EXPECT_EQ(got["password"], p.password) << name << ": " << s;
      EXPECT_EQ(got["sslmode"], "allow") << name << ": " << s;
      EXPECT_EQ(got["client_encoding"], "UTF8") << name;
      EXPECT_EQ(PasswordOf(s), p.password) << name;
    }
  }
}

TEST(ConnInfo, Shapes) {
  ConnParams p;
  p.host = "127.0.0.1";
  p.port = 5432;
  p.dbname = "ostel_settings";
  p.user = "postgres";
  p.password = "p w";
  p.sslmode = "allow";
  // The space of the password is written as %20 in the URL.
  EXPECT_EQ(ConnUrl(p),
            "postgres://postgres:p%20w@127.0.0.1:5432/ostel_settings?sslmode=allow&"
            "client_encoding=UTF8");
  EXPECT_EQ(ConnInfo(p),
            "host='127.0.0.1' port='5432' dbname='ostel_settings' user='postgres' "
            "password='p w' sslmode='allow' client_encoding='UTF8'");

  // Unset parts are left to libpq's defaults; a port of 0 can be sent on purpose.
  ConnParams empty;
  empty.client_encoding.clear();
  EXPECT_EQ(ConnInfo(empty), "");
  EXPECT_EQ(ConnUrl(empty), "postgres:///");
  empty.default_port_when_unset = false;
  EXPECT_EQ(ConnInfo(empty), "port='0'");
  EXPECT_EQ(Parsed(ConnUrl(empty))["port"], "0");
}

TEST(ConnInfo, EncodingHelpers) {
  struct {
    std::string in, quoted, encoded;
  } cases[] = {
      {"", "''", ""},
      {"abc-_.~XYZ09", "'abc-_.~XYZ09'", "abc-_.~XYZ09"},
      {"a b", "'a b'", "a%20b"},
      {"'\\", "'\\'\\\\'", "%27%5C"},
      {"я", "'я'", "%D1%8F"},
      {std::string("\x01\xff", 2), std::string("'\x01\xff'"), "%01%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteConnValue(c.in), c.quoted) << c.in;
    EXPECT_EQ(PercentEncode(c.in), c.encoded) << c.in;
  }
}

TEST(ConnInfo, RedactTakesOutEveryForm) {
  const std::string pw = "p w'x";
  std::string msg = "a " + pw + " b " + QuoteConnValue(pw) + " c " + PercentEncode(pw) + " d";
  std::string out = Redact(msg, pw);
  EXPECT_EQ(out.find("p w"), std::string::npos) << out;
  EXPECT_EQ(out.find(PercentEncode(pw)), std::string::npos) << out;
  EXPECT_NE(out.find("xxxxx"), std::string::npos);
  EXPECT_EQ(Redact("nothing here", ""), "nothing here");
  // A password that is part of the replacement text does not loop.
  EXPECT_EQ(Redact("x", "x"), "xxxxx");
  EXPECT_EQ(PasswordOf("not a = valid ' string"), "");
}

TEST(Ident, Quoting) {
  EXPECT_EQ(*QuoteIdent("abc"), "\"abc\"");
  EXPECT_EQ(*QuoteIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_FALSE(QuoteIdent(""));
  EXPECT_FALSE(QuoteIdent(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace pgsql
