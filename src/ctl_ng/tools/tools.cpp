#include "ctl_ng/tools/tools.h"

#include <fmt/format.h>

#include <cctype>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"

namespace ctl_ng::tools {

namespace e = plaztk::elements;

namespace {

// White space as Unicode defines it (the set Go's unicode.IsSpace accepts).
bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence at s[i]; returns its length, 0 when malformed.
size_t DecodeAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t n = DecodeAt(s, begin, cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    size_t n = DecodeAt(s, start, cp);
    if (n != end - start || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

commerr::Error SetCtlSession(const ctx::Context& c, structs::Session& s,
                             const StorageFlagSources& sources) {
  auto values = ctx_funcs::GetCtxValues(c);
  auto settings = ctx_funcs::GetCtxParams(c);
  if (!values->Settings) return {};

  auto acl = settings->SMTP->Access.BlackWhiteLists.Get(c);
  if (!acl) return commerr::Trace(acl.error());
  s.SmtpACL = *acl;

  // The server-wide migration switch, like the storage flags, reads false when it cannot
  // be read (the failure goes to the debug log).
  auto migration = settings->Srv->MigrationMode.Get(c);
  if (!migration) journal::Debug(c, commerr::Trace(migration.error()));
  s.MigrationMode = migration && *migration;

  s.HaveSharedFolders = sources.HaveSharedFolders && sources.HaveSharedFolders(c);
  s.HaveCalendarsAndBooks = sources.HaveCalendarsAndBooks && sources.HaveCalendarsAndBooks(c);
  return {};
}

plaztk::tk::Result Error(std::string_view message) {
  plaztk::tk::Result r;
  r.Title = "Ошибка";
  r.Block = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(message));
  return r;
}

plaztk::tk::Result ServerError() { return Error("ошибка сервера"); }

plaztk::tk::Result TracedServerError(const ctx::Context& c, const commerr::Error& err) {
  journal::Debug(c, commerr::Trace(err));
  return ServerError();
}

bool IsPasswordField(std::string_view name, const std::set<std::string>& extra) {
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("pass") != std::string::npos || extra.count(std::string(name)) > 0;
}

Params Form2map(const FormFields& form, const std::set<std::string>& extraPasswordFields) {
  Params out;
  for (const auto& [name, values] : form) {
    if (values.empty()) continue;
    out[name] = IsPasswordField(name, extraPasswordFields)
                    ? values.front()
                    : std::string(TrimUnicodeSpace(values.front()));
  }
  return out;
}

commerr::Result<std::string> PopFromMap(const std::string& key, Params& m) {
  auto it = m.find(key);
  if (it == m.end()) {
    return commerr::Err(commerr::Wrap(ErrNoSuchKey, fmt::format("no such key: {}", key)));
  }
  std::string v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace ctl_ng::tools
