/*
 * Builds the administrator's dashboard page from a fixed sequence of blocks, each one table row.
 * getAllDomains merges the storage and provider domain lists, getDomainInfos describes each domain
 * by its storage and user-database providers, and GetDomainsBlock renders that. Page calls the
 * blocks in order and stops at the first returned error or thrown settings read. It shows either
 * the framed table of every row or the failure page, never a partial dashboard. The DAV pair is
 * added only when the session has calendars and books.
 */
#include "ctl_ng/actions/dashboard/dashboard.h"

#include <fmt/format.h>

#include <algorithm>

#include "ctl_ng/actions/dashboard/blocks.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/settings.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"

namespace ctl_ng::actions::dashboard {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace storage = plugins::actions::mailstorage;
using blocks::Row;

// Local domains come first, then each provider's MailDomain; a linear search keeps the first copy
// of each text. For example, local {a, b} and providers {b, c} give {a, b, c}. A failure from
// either source returns its error.
commerr::Result<std::vector<std::string>> getAllDomains(const ctx::Context& c) {
  auto local = storage::GetLocalDomains(c);
  if (!local) return commerr::Err(local.error());
  auto providers = ostelfuncs::GetUserProviders(c);
  if (!providers) return commerr::Err(providers.error());
  std::vector<std::string> all = std::move(*local);
  for (const auto& p : *providers) all.push_back(p.MailDomain);
  std::vector<std::string> out;
  for (auto& d : all) {
    // Moving strings out of all is harmless because all is not read after this loop.
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  }
  return out;
}

commerr::Result<std::vector<DomainInfo>> getDomainInfos(const ctx::Context& c) {
  auto domains = getAllDomains(c);
  if (!domains) return commerr::Err(domains.error());
  std::vector<DomainInfo> out;
  for (const auto& domain : *domains) {
    // The storage text starts empty, and an empty text is what turns the "Хранилище" caption pale
    // red in the domains block.
    DomainInfo info{domain, "", {}};
    auto st = storage::GetStorageByDomain(c, domain);
    if (st) {
      info.MailStorageStr = st->PluginDesc;
      // The host is a courtesy: a storage that cannot name one is shown without it.
      if (auto host = storage::GetHost(c, domain); host && !host->empty()) {
        info.MailStorageStr += fmt::format(", {}", *host);
      }
    } else if (!commerr::Is(st.error(), osteltypes::ErrMailStorageNoSuchStorage)) {
      return commerr::Err(st.error());
    }
    auto providers = plugins::actions::userdb::GetProvidersByMailDomain(c, domain);
    if (!providers) return commerr::Err(providers.error());
    for (const auto& p : *providers) {
      std::string desc = p.PluginDesc;
      // A failed URI lookup is ignored and the provider is listed by its description alone. Each
      // URI is appended after ", ".
      if (auto uris =
              plugins::actions::userdb::GetLdapConnectionUris(c, p.PluginName, p.SourceID)) {
        for (const auto& uri : *uris) desc += fmt::format(", {}", uri);
      }
      info.UsersStorageStrs.push_back(std::move(desc));
    }
    out.push_back(std::move(info));
  }
  return out;
}

commerr::Result<El> GetMailboxBlock(const ctx::Context& c) {
  auto count = storage::GetUsedMailboxCountTotal(c);
  // This count result is checked through its err and value fields, not as a commerr::Result.
  if (count.err) return commerr::Err(count.err);
  return Row("Почтовые ящики",
             blocks::Table("table w-auto",
                           {Row("Размещено на сервере", e::Text(fmt::format("{}", count.value)))}));
}

commerr::Result<El> GetSmtpQueueBlock(const ctx::Context& c) {
  auto queue = plugins::actions::smtpqueue::GetQueueNoOpen(c);
  if (!queue) return commerr::Err(queue.error());
  std::string desc;
  // When no queue is returned, desc stays empty, so the caption gets the warning colour and the
  // cell shows nothing.
  if (*queue) {
    auto d = (*queue)->GetDesc(c);
    if (!d) return commerr::Err(d.error());
    desc = std::move(*d);
    // A failed or empty host leaves the description as it is; "Memory queue" with host
    // "queue.internal" becomes "Memory queue, queue.internal".
    if (auto host = plugins::actions::smtpqueue::GetHost(c); host && !host->empty()) {
      desc = fmt::format("{}, {}", desc, *host);
    }
  }
  return Row(blocks::Warn("Очередь SMTP", desc.empty()),
             e::Div({{"style",
                      "margin-left: auto; margin-right: auto; display: flex; justify-content: "
                      "center;"}},
                    e::Text(desc)));
}

commerr::Result<El> GetDomainsBlock(const ctx::Context& c) {
  auto infos = getDomainInfos(c);
  if (!infos) return commerr::Err(infos.error());
  e::Els rows;
  for (const auto& info : *infos) {
    e::Els providers;
    // Each provider gets its own div so that several providers stack vertically in one cell.
    for (const auto& p : info.UsersStorageStrs) providers.push_back(e::Div({}, e::Text(p)));
    rows.push_back(
        Row(info.Domain,
            blocks::Table("table", {Row(blocks::Warn("Хранилище", info.MailStorageStr.empty()),
                                        e::Text(info.MailStorageStr)),
                                    Row(blocks::Warn("Провайдеры БД пользователей",
                                                     info.UsersStorageStrs.empty()),
                                        e::Group(std::move(providers)))})));
  }
  return Row("Интернет-домены", blocks::Table("table w-auto", std::move(rows)));
}

commerr::Result<El> GetAntispamBlock(const ctx::Context& c) {
  const auto& spam = *ctx_funcs::GetCtxParams(c)->SpamAV;
  const bool scan = spam.MilterScan.MustGet(c);
  const std::string hostPort = spam.MilterHostPort.MustGet(c);
  // With hostPort "h:1" the cell reads "h:1, Статус: включен"; with none set it reads just
  // "Статус: выключен".
  const std::string address = hostPort.empty() ? "" : hostPort + ", ";
  return Row(
      "Антиспам/антивирус",
      blocks::Table("table w-auto",
                    {Row("Milter-агент", e::Text(fmt::format("{}Статус: {}", address,
                                                             scan ? "включен" : "выключен")))}));
}

// The session is not read here except for HaveCalendarsAndBooks and what GetMailBlock and
// GetDavBlocks use.
Result Page(const ctx::Context& c, structs::Session& s, Params&) {
  e::Els rows;
  // Holds the first error a block returned; it stays unset while every block succeeds.
  commerr::Error failed;
  // Block functions throw when a required setting cannot be read; that ends the page the
  // same way as a returned error.
  commerr::Error thrown = noerrors::PanicToError([&] {
    auto add = [&](commerr::Result<El> block) {
      if (!block) {
        failed = block.error();
        return false;
      }
      rows.push_back(std::move(*block));
      return true;
    };
    // Short-circuiting stops at the first failed block, and rows already built are dropped because
    // the failure page replaces them.
    if (!add(GetMailboxBlock(c)) || !add(GetSmtpQueueBlock(c)) || !add(GetDomainsBlock(c)) ||
        !add(GetAntispamBlock(c)) || !add(GetMailBlock(c, s))) {
      return;
    }
    // The DAV pair is handled outside add, which takes a single El.
    if (s.HaveCalendarsAndBooks) {
      auto dav = GetDavBlocks(c, s);
      if (!dav) {
        failed = dav.error();
        return;
      }
      rows.push_back(std::move(dav->first));
      rows.push_back(std::move(dav->second));
    }
    // The DNS block is last, so add's result needs no check; a failure is still caught through
    // failed.
    add(GetDnsBlock(c));
  });
  // A thrown failure takes precedence over any returned error.
  if (thrown) failed = thrown;
  if (failed) return pattern::Fail(c, failed);
  tk::Result r;
  r.Title = "Информационная панель";
  // The rows go into a tbody, which the tests' //tbody/tr paths rely on.
  return pattern::Framed(
      std::move(r),
      e::Div({}, e::Table({{"class", "table w-auto"}, {"style", std::string(blocks::kCentered)}},
                          e::Tbody(std::move(rows)))));
}

}  // namespace ctl_ng::actions::dashboard
