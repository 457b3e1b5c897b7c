// How mail, calendar and contact clients connect: the IMAP/SMTP and DAV address blocks.
#include <fmt/format.h>

#include "ctl_ng/actions/dashboard/blocks.h"
#include "ctl_ng/actions/dashboard/dashboard.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "util/tls.h"

namespace ctl_ng::actions::dashboard {

namespace e = plaztk::elements;
using blocks::Row;

namespace blocks {

// Both the mail and DAV blocks switch on this, so a failed certificate check shows plain ports and
// the "no certificates" text instead of an error.
bool SecureMode(const ctx::Context& c) {
  auto exists = util::CertKeyExists(c);
  return exists && *exists;
}

// For example, a stored 0 gives 8809 and a stored 8443 stays 8443.
int64_t DavHttpsPort(const ctx::Context& c) {
  const int64_t port = ctx_funcs::GetCtxParams(c)->HTTP->SslPort.MustGet(c);
  return port == 0 ? kDefaultDavHttpsPort : port;
}

}  // namespace blocks

namespace {

// The administrator's dashboard never names a login; a mailbox user's page does.
El LoginRow(const structs::Session& s) {
  // Only the exact text "admin" is skipped. The nullptr El means "no row", and callers test it
  // before appending.
  if (s.User == "admin") return nullptr;
  return Row("Логин/Имя пользователя", e::Text(s.User));
}

}  // namespace

// The plain ports are read even in secure mode, so a failing plain-port read throws either way.
// Secure mode then replaces both ports and sets the encryption text. Errors leave only as thrown
// MustGet failures.
commerr::Result<El> GetMailBlock(const ctx::Context& c, const structs::Session& s) {
  const auto& settings = *ctx_funcs::GetCtxParams(c);
  int64_t imapPort = settings.IMAP->PlainListenPort.MustGet(c);
  int64_t smtpPort = settings.SMTP->PlainListenPort.MustGet(c);
  std::string encryption;
  if (blocks::SecureMode(c)) {
    imapPort = settings.IMAP->SslListenPort.MustGet(c);
    smtpPort = settings.SMTP->SslListenPort.MustGet(c);
    encryption = "SSL/TLS";
  }
  const std::string server = settings.Srv->ServerName.MustGet(c);
  // The IMAP and SMTP tables get the same rows and differ only in the port; a login row, if any,
  // comes last.
  auto table = [&](int64_t port) {
    e::Els rows{Row("Server", e::Text(server)), Row("Port", e::Text(fmt::format("{}", port))),
                Row("Шифрование", e::Text(encryption)),
                Row("Проверка подлинности", e::Text("Простой пароль / Логин"))};
    if (El login = LoginRow(s)) rows.push_back(std::move(login));
    return blocks::Table("table", std::move(rows));
  };
  return Row(
      "Параметры подключения почтовых клиентов",
      blocks::Table("table w-auto", {Row("IMAP", table(imapPort)), Row("SMTP", table(smtpPort))}));
}

commerr::Result<std::pair<El, El>> GetDavBlocks(const ctx::Context& c, const structs::Session& s) {
  std::string caldav = "Сертификаты не подключены";
  std::string carddav = caldav;
  El login;
  if (blocks::SecureMode(c)) {
    const int64_t port = blocks::DavHttpsPort(c);
    const std::string server = ctx_funcs::GetCtxParams(c)->Srv->ServerName.MustGet(c);
    // The path argument plus the trailing "/" yields "/caldav/" at the end of the URL.
    caldav = fmt::format("https://{}:{}{}/", server, port, "/caldav");
    carddav = fmt::format("https://{}:{}{}/", server, port, "/carddav");
    login = LoginRow(s);
  }
  auto block = [&](std::string_view caption, const std::string& url) {
    e::Els rows{Row("URL", e::Text(url))};
    // The one login row built above goes into both blocks.
    if (login) rows.push_back(login);
    return Row(caption, blocks::Table("table w-auto", std::move(rows)));
  };
  return std::pair<El, El>{block("Параметры подключения адресных книг", carddav),
                           block("Параметры подключения календарей", caldav)};
}

}  // namespace ctl_ng::actions::dashboard
