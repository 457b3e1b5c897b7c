/*
 * The migration-mode pages for local mail domains. ListPage shows each local domain that migration
 * marks as enabled, with its virtual domain and count of local mailboxes, and offers an add button
 * while some local domain is not enabled. Edit draws one form in two modes: add, with a select of
 * the domains not yet enabled, or edit, filled from the stored settings of an enabled domain. Save
 * runs CheckSave over the posted texts; a message goes back through Edit via "err_msg", otherwise
 * migration::SetSettings stores the result and the list follows. The mode travels only in the
 * posted "mail_domain" and "add" fields.
 */
#include "ctl_ng/actions/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/settings_form.h"
#include "libs/helpers/uc/uc.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelmail/address.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/widgets.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace ctl_ng::actions::migrate {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using e::El;
using e::Els;
using pattern::Fail;
using pattern::Value;

namespace {

// Shown above the form when a check fails; CheckSave returns the first that applies.
constexpr const char* kErrVirtualDomain = "Ошибка в виртуальном домене";
constexpr const char* kErrServers = "Ошибка в списке серверов";
constexpr const char* kErrEmails = "Ошибка в списке адресов локальных ящиков";

// Edit in add mode fails with this when every local domain is already in migration mode.
const commerr::Error ErrNoAvailableDomains = commerr::New("no available domains for migration");

std::string Trim(std::string_view s) { return std::string(helpers::utf8::TrimSpace(s)); }

// Splits at each newline and keeps empty pieces: "a\n\nb" gives "a", "", "b"; an empty text gives
// one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// True when splitting at every non-alphanumeric character leaves at least one word; " : \n-"
// leaves none.
bool HasLetterOrDigit(const std::string& text) {
  return !helpers::uc::Words(text, helpers::uc::SepIsNotAlphaNum).empty();
}

// The domain part of an address: after its first "@", up to a further "@" if any.
std::string DomainOf(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) return {};
  size_t end = address.find('@', at + 1);
  return address.substr(at + 1, end == std::string::npos ? end : end - at - 1);
}

El Cell(El content) { return pattern::Cell("col-3", std::move(content)); }

}  // namespace

// The first lookup failure ends the walk and returns that error.
commerr::Result<std::vector<MigratingDom>> getEnabledDomains(
    const ctx::Context& c, const std::vector<std::string>& domains) {
  std::vector<MigratingDom> out;
  for (const auto& d : domains) {
    if (!migration::EnabledForDom(c, d)) continue;
    auto vd = migration::VirtualDomByDom(c, d);
    if (!vd) return commerr::Err(vd.error());
    auto count = migration::CountLocalEmails(c, d);
    if (!count) return commerr::Err(count.error());
    out.push_back({d, std::move(*vd), *count});
  }
  return out;
}

SaveInput CheckSave(const std::string& domain, const std::string& virtualDomain,
                    const std::string& otherServers, const std::string& localEmails) {
  SaveInput in;
  // Trimmed and lower-cased before any check, so the value is filled in even when a check fails.
  in.virtualDomain = helpers::utf8::ToLower(Trim(virtualDomain));
  const std::string servers = Trim(otherServers);
  const std::string emails = Trim(localEmails);
  // The virtual domain becomes part of a settings key as well as a mail domain.
  if (!HasLetterOrDigit(in.virtualDomain) || !ostelfuncs::IsSafeKeyPart(in.virtualDomain)) {
    in.message = kErrVirtualDomain;
    return in;
  }
  // Servers must hold some letter or digit before the lines are parsed at all.
  if (!HasLetterOrDigit(servers)) {
    in.message = kErrServers;
    return in;
  }
  // Each trimmed non-empty line is kept only when AcceptOtherServer takes it; a refused line is
  // dropped without a message.
  for (auto& line : Lines(servers)) {
    std::string s = Trim(line);
    if (!s.empty() && migration::AcceptOtherServer(s)) in.otherServers.push_back(std::move(s));
  }
  // An error only when no server line survived.
  if (in.otherServers.empty()) {
    in.message = kErrServers;
    return in;
  }
  // The lines are lower-cased, so the domain is compared lower-cased too: a domain registered
  // with capitals keeps its mailboxes.
  const std::string lowerDomain = helpers::utf8::ToLower(domain);
  std::set<std::string> seen;
  // Each line is lower-cased and trimmed, then dropped when it repeats an earlier line, has no
  // "@", does not parse, or its address is in another domain.
  for (auto& line : Lines(emails)) {
    std::string s = helpers::utf8::ToLower(Trim(line));
    if (!seen.insert(s).second) continue;
    if (s.find('@') == std::string::npos) continue;
    auto parsed = ostelmail::ParseAddress(s);
    if (!parsed || DomainOf(parsed->Address) != lowerDomain) continue;
    in.localEmails.push_back(std::move(s));
  }
  // An empty mailbox box passes; text with no surviving line fails, with otherServers already
  // filled.
  if (!emails.empty() && in.localEmails.empty()) in.message = kErrEmails;
  return in;
}

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  // Migration mode off shows an error block instead of the list.
  if (!migration::Enabled(c)) {
    Result r;
    r.Title = "Ошибка";
    return pattern::Framed(std::move(r),
                           e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}},
                                      e::Text("Режим миграции выключен")));
  }
  auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!domains) return Fail(c, domains.error());
  // Sorted so the table is in domain order, which getEnabledDomains keeps.
  std::sort(domains->begin(), domains->end());
  auto listed = getEnabledDomains(c, *domains);
  if (!listed) return Fail(c, listed.error());

  const tk::Menu m = pattern::CtlMenu();
  Result r;
  r.Title = "Домены в режиме миграции";
  // The add button shows only while some local domain is not yet enabled, the same domains Edit's
  // select offers.
  if (domains->size() != listed->size()) {
    r.Controls.push_back(
        e::Li({{"class", "mb-1"}},
              m.Item("migration_edit", "Добавить домен", "btn btn-outline-primary btn-sm btn-block",
                     {{"add", "true"}})));
  }
  // The add button stays above the empty-list notice.
  if (listed->empty()) {
    return pattern::Framed(std::move(r),
                           e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}},
                                      e::Text("Нет настроенных параметров миграции")));
  }
  Els rows;
  for (const auto& d : *listed) {
    rows.push_back(e::Tr(
        Cell(e::Text(d.domain)), Cell(e::Text(d.virtualDom)),
        Cell(e::Text(std::to_string(d.localMboxCnt))),
        Cell(e::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
                    m.Item("migration_edit", "Параметры",
                           "btn btn-outline-primary btn-sm btn-block", {{"mail_domain", d.domain}}),
                    m.ConfirmedMenuItem(
                        "migration_delete", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                        fmt::format("Удалить параметры миграции домена {} ?", d.domain),
                        {{"mail_domain", d.domain}})))));
  }
  return pattern::Framed(
      std::move(r),
      pattern::CenteredTable({pattern::HeadRow({"Домен", "Виртуальный домен",
                                                "Количество локальных ящиков", "Действие"}),
                              e::Tbody(std::move(rows))}));
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  const std::string domain = Value(p, "mail_domain");
  // Add mode when no domain is posted or "add" is; a refused add sends "add" back, so it stays in
  // add mode.
  const bool add = domain.empty() || !Value(p, "add").empty();
  // The posted texts are the defaults; in edit mode the stored values replace them, so a refused
  // edit shows stored values.
  std::string virtualDomain = Value(p, "virtual_domain");
  std::vector<std::string> servers = Lines(Value(p, "other_servers"));
  std::vector<std::string> emails = Lines(Value(p, "local_emails"));

  El domainCell;
  if (add) {
    auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
    if (!domains) return Fail(c, domains.error());
    tk::KvList options;
    for (const auto& d : *domains) {
      // Only domains not yet enabled are offered; the posted one comes back selected.
      if (migration::EnabledForDom(c, d)) continue;
      options.push_back({d, d, d == domain ? "selected" : ""});
    }
    if (options.empty()) return Fail(c, ErrNoAvailableDomains);
    domainCell = e::Td(tk::BsSelect("mail_domain", options));
  } else {
    if (!migration::EnabledForDom(c, domain)) {
      return Fail(c, commerr::New(fmt::format("domain {} not enabled for migration", domain)));
    }
    auto vd = migration::VirtualDomByDom(c, domain);
    if (!vd) return Fail(c, vd.error());
    auto os = migration::GetOtherServers(c, domain);
    if (!os) return Fail(c, os.error());
    auto le = migration::GetLocalEmails(c, domain);
    if (!le) return Fail(c, le.error());
    virtualDomain = std::move(*vd);
    servers = std::move(*os);
    emails = std::move(*le);
    // The domain is shown as text and posted hidden, since it cannot change in edit mode.
    domainCell = e::Td(e::Text(domain), tk::Hidden("mail_domain", domain));
  }

  Els rows;
  rows.push_back(e::Tr(e::Td(e::Text("Домен")), std::move(domainCell)));
  const osteltypes::SettingsDescriptor descriptor = {
      {osteltypes::kSettingText, "virtual_domain", "Виртуальный домен", virtualDomain},
      {osteltypes::kSettingTextList, "other_servers",
       "Другие серверы домена (хост:порт - по одному на строку)", servers},
      {osteltypes::kSettingTextList, "local_emails",
       "Адреса локальных ящиков (по одному на строку)", emails},
  };
  // The two list settings are drawn as multi-line boxes from the string vectors.
  for (auto& row : tools::ConstructParams(descriptor)) rows.push_back(std::move(row));
  rows.push_back(e::Tr(
      e::Td(), e::Td(tk::Submit("Сохранить параметры", "btn btn-outline-success btn-block"))));

  El message;
  // Save passes a failed check's message here.
  if (const std::string msg = Value(p, "err_msg"); !msg.empty()) {
    message = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(msg));
  }
  Result r;
  r.Title = "Параметры миграции";
  r.BackAction = tk::BackAction{"migration", {}};
  // The hidden "add" is sent only in add mode, which keeps the mode through a refused save.
  return pattern::Framed(
      std::move(r),
      e::Group({message, pattern::ActionForm("migration_save",
                                             {pattern::CenteredTable({e::Tbody(std::move(rows))}),
                                              add ? tk::Hidden("add", "true") : nullptr})}));
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p) {
  const std::string domain = Value(p, "mail_domain");
  SaveInput in = CheckSave(domain, Value(p, "virtual_domain"), Value(p, "other_servers"),
                           Value(p, "local_emails"));
  // The posted texts stay in p, so Edit redraws the add form with what was typed.
  if (!in.message.empty()) {
    p["err_msg"] = in.message;
    return Edit(c, s, p);
  }
  if (auto err =
          migration::SetSettings(c, domain, in.virtualDomain, in.localEmails, in.otherServers)) {
    return Fail(c, err);
  }
  return ListPage(c, s, p);
}

Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {
  // Only the posted domain's migration settings are removed; the list follows.
  if (auto err = migration::DelSettings(c, Value(p, "mail_domain"))) return Fail(c, err);
  return ListPage(c, s, p);
}

}  // namespace ctl_ng::actions::migrate
