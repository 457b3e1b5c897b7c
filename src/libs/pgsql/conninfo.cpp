#include "libs/pgsql/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

#include "libs/percent/percent.h"

namespace pgsql {

std::string QuoteConnValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '\'';
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string PercentEncode(std::string_view v) { return percent::Encode(v); }

namespace {

bool SendPort(const ConnParams& p) { return p.port > 0 || !p.default_port_when_unset; }

}  // namespace

std::string ConnInfo(const ConnParams& p) {
  std::string out;
  auto add = [&](const char* key, std::string_view v) {
    if (v.empty()) return;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteConnValue(v);
  };
  add("host", p.host);
  if (SendPort(p)) add("port", std::to_string(p.port));
  add("dbname", p.dbname);
  add("user", p.user);
  add("password", p.password);
  add("sslmode", p.sslmode);
  add("client_encoding", p.client_encoding);
  return out;
}

std::string ConnUrl(const ConnParams& p) {
  std::string out = "postgres://";
  if (!p.user.empty() || !p.password.empty()) {
    out += PercentEncode(p.user);
    if (!p.password.empty()) {
      out += ':';
      out += PercentEncode(p.password);
    }
    out += '@';
  }
  out += PercentEncode(p.host);
  if (SendPort(p)) {
    out += ':';
    out += std::to_string(p.port);
  }
  out += '/';
  out += PercentEncode(p.dbname);
  char sep = '?';
  auto query = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += sep;
    out += key;
    out += '=';
    out += PercentEncode(v);
    sep = '&';
  };
  query("sslmode", p.sslmode);
  query("client_encoding", p.client_encoding);
  return out;
}

std::string PasswordOf(const std::string& conninfo) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(
      PQconninfoParse(conninfo.c_str(), &err), PQconninfoFree);
  if (err) PQfreemem(err);
  if (!opts) return {};
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val) return o->val;
  return {};
}

std::string Redact(std::string text, const std::string& password) {
  if (password.empty()) return text;
  // Longest form first, in one pass, so a replacement is never looked at again.
  std::vector<std::string> forms = {QuoteConnValue(password), PercentEncode(password), password};
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const std::string& f : forms) {
      if (text.compare(i, f.size(), f) == 0) {
        out += "xxxxx";
        i += f.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

}  // namespace pgsql
