/*
 * Serves the console's DKIM key pages: a sorted list of the local domains that have a key, each
 * with its DNS TXT line, a form to make or replace a key, and save and delete handlers. Key state
 * is always read through the dkim store's GetDnsTxt. Its "no key for domain" error means the
 * domain has no key; any other error is a failure. The domains come from the mail-storage plugin's
 * local list. Save and Delete end by drawing ListPage again, so the user sees the changed list;
 * any error shows the Fail page instead.
 */
#include "ctl_ng/actions/dkim/dkim.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/settings_form.h"
#include "dkim/dkim.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace ctl_ng::actions::dkim {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace store = ::dkim;
using e::El;
using e::Els;
using pattern::Cell;
using pattern::Fail;
using pattern::Value;

namespace {

// Reported through Fail, so each one shows the server error page.
const commerr::Error ErrNotLocalDomain = commerr::New("dkim: not a local mail domain");
const commerr::Error ErrBadSelector = commerr::New("dkim: invalid selector");
const commerr::Error ErrBadBits = commerr::New("dkim: key size is not a decimal number");

// Whether the domain has a key; another failure of the store is returned.
commerr::Result<bool> HasKey(const ctx::Context& c, const std::string& domain,
                             std::string* txt = nullptr) {
  auto r = store::GetDnsTxt(c, domain);
  if (!r) {
    if (commerr::Is(r.error(), store::ErrNoDkimKeyForDomain)) return false;
    return commerr::Err(r.error());
  }
  // Only ListPage wants the TXT line; GenPage passes no pointer and learns only whether a key
  // exists.
  if (txt) *txt = std::move(*r);
  return true;
}

// ASCII letters, digits and '-' only: '_' and non-ASCII letters make a selector invalid.
bool IsLabelChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-';
}

}  // namespace

// label counts the characters since the last dot. A dot that ends an empty label rejects leading
// and doubled dots: in "a..b" the second '.' sees label 0. The final test rejects "" and a
// trailing dot. A lone "-" passes.
bool ValidSelector(std::string_view selector) {
  size_t label = 0;
  for (char ch : selector) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsLabelChar(ch)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

Result ListPage(const ctx::Context& c, structs::Session&, Params&) {
  auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!domains) return Fail(c, domains.error());
  // The list follows this byte-order sort, not registry order: '<' sorts before uppercase, and
  // uppercase before lowercase, so "A.test" comes before "b.test".
  std::sort(domains->begin(), domains->end());
  const tk::Menu m = pattern::CtlMenu();
  Els rows;
  for (const auto& domain : *domains) {
    std::string txt;
    auto has = HasKey(c, domain, &txt);
    if (!has) return Fail(c, has.error());
    // Domains without a key get no row.
    if (!*has) continue;
    rows.push_back(e::Tr(
        Cell("col-3", e::Text(domain)),
        Cell("col-6",
             e::Span({{"style", "font-size: small; line-break: anywhere;"}}, e::Text(txt))),
        Cell("col-3",
             e::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
                    m.Item("dkim_genkey", "Пересоздать", "btn btn-outline-primary btn-sm btn-block",
                           {{"mail_domain", domain}}),
                    m.ConfirmedMenuItem("delete_dkim_key", "Удалить",
                                        "btn btn-outline-danger btn-sm btn-block",
                                        fmt::format("Удалить DKIM домена {} ?", domain),
                                        {{"mail_domain", domain}})))));
  }
  Result r;
  r.Title = "Ключи DKIM";
  // Fewer rows than domains means some domain still lacks a key, so the add control is offered
  // only then.
  if (rows.size() < domains->size())
    r.Controls.push_back(pattern::Control("dkim_genkey", "Добавить ключ DKIM"));
  if (rows.empty()) {
    return pattern::Framed(std::move(r),
                           e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}},
                                      e::Text("Нет существующих ключей DKIM")));
  }
  return pattern::Framed(
      std::move(r),
      pattern::CenteredTable({pattern::HeadRow({"Домен", "TXT-запись для зоны DNS", "Действие"}),
                              e::Tbody(std::move(rows))}));
}

Result GenPage(const ctx::Context& c, structs::Session&, Params& p) {
  const std::string domain = Value(p, "mail_domain");
  std::string selector = "mail";
  El domainCell;
  if (!domain.empty()) {
    // A posted domain comes from the list's "Пересоздать" button. The form keeps that key's
    // selector and fixes the domain as a hidden field. A lookup failure, including a missing key,
    // shows the fail page.
    auto current = store::GetPrivKeySelector(c, domain);
    if (!current) return Fail(c, current.error());
    selector = current->Selector;
    domainCell = e::Td(e::Text(domain), tk::Hidden("mail_domain", domain));
  } else {
    auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
    if (!domains) return Fail(c, domains.error());
    tk::KvList options;
    for (const auto& d : *domains) {
      auto has = HasKey(c, d);
      if (!has) return Fail(c, has.error());
      // Only keyless domains are offered, in registry order, and only the first is marked
      // selected.
      if (!*has) options.push_back({d, d, options.empty() ? "selected" : ""});
    }
    domainCell = e::Td(tk::BsSelect("mail_domain", options));
  }
  Els rows;
  rows.push_back(e::Tr(e::Td(e::Text("Домен")), std::move(domainCell)));
  // The key size input starts at 1024 with a minimum of 1024; the selector starts as the current
  // one or "mail".
  const osteltypes::SettingsDescriptor descriptor = {
      {osteltypes::kSettingText, "selector", "Селектор", selector},
      {osteltypes::kSettingIntMin, "bits", "Размер ключа в битах", 1024, 1024},
  };
  for (auto& row : tools::ConstructParams(descriptor)) rows.push_back(std::move(row));
  rows.push_back(
      e::Tr(e::Td(), e::Td(tk::Submit("Сохранить ключ", "btn btn-outline-success btn-block"))));

  Result r;
  r.Title = "Создать ключ DKIM";
  r.BackAction = tk::BackAction{"dkim", {}};
  return pattern::Framed(
      std::move(r),
      pattern::ActionForm("save_dkim_key", {pattern::CenteredTable({e::Tbody(std::move(rows))})}));
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p) {
  const std::string posted = Value(p, "mail_domain");
  const std::string selector = Value(p, "selector");
  const std::string bitsText = Value(p, "bits");
  int bits = 0;
  // The whole text must be decimal digits. "1024x" stops at 'x', so end falls short. "+1024" and
  // an out-of-range value set ec. Empty text is rejected explicitly.
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size())
    return Fail(c, ErrBadBits);
  if (bits < store::kMinKeyBits || bits > store::kMaxKeyBits) return Fail(c, store::ErrDkimKeySize);
  if (!ValidSelector(selector)) return Fail(c, ErrBadSelector);
  // The key is stored under the domain as the registry names it.
  auto domains = plugins::actions::mailstorage::GetLocalDomains(c);
  if (!domains) return Fail(c, domains.error());
  // A case-insensitive match against the registry. Posting "a.TEST" stores the key under "A.test",
  // the registry's spelling.
  const std::string lower = helpers::utf8::ToLower(posted);
  auto local = std::find_if(domains->begin(), domains->end(), [&](const std::string& d) {
    return helpers::utf8::ToLower(d) == lower;
  });
  if (posted.empty() || local == domains->end()) return Fail(c, ErrNotLocalDomain);
  if (auto err = store::GenereateNewDkimKeyForDomain(c, *local, selector, bits))
    return Fail(c, err);
  return ListPage(c, s, p);
}

Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {
  // The posted domain goes to the store as it is; its error, if any, shows the fail page.
  if (auto err = store::RemoveDomainKey(c, Value(p, "mail_domain"))) return Fail(c, err);
  return ListPage(c, s, p);
}

}  // namespace ctl_ng::actions::dkim
