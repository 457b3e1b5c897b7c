/*
 * Builds the four SMTP access-list pages, each from one ListKind of texts and actions and one
 * generic list page. The handlers only list (ListPage), store then list (Add), or remove then list
 * (RemovePage); every storage listing goes through Of, which turns an smtpacl page into a Listing.
 * A bad page field or a storage error becomes the page Fail builds. The session is not used.
 */
#include "ctl_ng/actions/smtp_acl/smtp_acl.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>

#include "ctl_ng/actions/pattern/pattern.h"
#include "libs/plaztk/tk/menu.h"
#include "smtpacl/smtpacl.h"

namespace ctl_ng::actions::smtp_acl {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using e::El;
using e::Els;
using pattern::Fail;
using pattern::Value;

namespace {

// The error for a "page" field ParsePage rejects, in listing and in removal alike.
const commerr::Error ErrBadPage = commerr::New("page is not a decimal number");

// The two IP lists share their texts, and so do the two sender lists.
constexpr ListKind Kind(bool senders, std::string_view title, std::string_view list,
                        std::string_view add, std::string_view remove,
                        std::string_view tableClass) {
  // field is the form field name the add form posts and each row's remove button carries, and that
  // Add and RemovePage read back.
  return {
      .title = title,
      .listAction = list,
      .addAction = add,
      .removeAction = remove,
      .field = senders ? "email" : "ip",
      .countFound =
          senders ? "Найдено email отправителей: {}" : "Найдено IP серверов отправителей: {}",
      .countAll =
          senders ? "Email отправителей в списке: {}" : "IP серверов отправителей в списке: {}",
      .column = senders ? "email отправителя" : "IP сервера отправителя",
      .rowButton = "Удалить из списка",
      .placeholder = senders ? "email или шаблон" : "IP или CIDR",
      .askPage = senders ? "Удалить все email отправителей на странице?"
                         : "Удалить все IP серверов отправителей на странице?",
      .askAll =
          senders ? "Удалить все email отправителей?" : "Удалить все IP серверов отправителей?",
      .tableClass = tableClass,
  };
}

constexpr ListKind kWhiteIPs = Kind(false, "Белый список IP серверов отправителей", "ips_whitelist",
                                    "whitelist_ip", "unwhitelist_ip", "table-striped w-auto");
constexpr ListKind kBlackIPs =
    Kind(false, "Чёрный список IP серверов отправителей", "ips_blacklist", "blacklist_ip",
         "unblacklist_ip", "table-striped");
constexpr ListKind kWhiteSenders =
    Kind(true, "Белый список email отправителей", "senders_whitelist", "whitelist_sender",
         "unwhitelist_sender", "table-striped");
constexpr ListKind kBlackSenders =
    Kind(true, "Чёрный список email отправителей", "senders_blacklist", "blacklist_sender",
         "unblacklist_sender", "table-striped");

using StoreList = commerr::Result<smtpacl::Page> (*)(const ctx::Context&, const std::string&,
                                                     int64_t, int64_t);
using StoreAdd = commerr::Error (*)(const ctx::Context&, const std::string&);

// Moves the page's entries and takes its count as the total; a failure passes on unchanged.
Lister Of(StoreList f) {
  return [f](const ctx::Context& c, const std::string& search, int64_t page,
             int64_t size) -> commerr::Result<Listing> {
    auto r = f(c, search, page, size);
    if (!r) return commerr::Err(r.error());
    return Listing{std::move(r->entries), r->count};
  };
}

El Cell(El content) { return pattern::Cell("col-3", std::move(content)); }

// narrow caps the width at 230px; the add and filter forms use it, the buttons do not.
El ControlItem(El control, bool narrow) {
  Params attrs{{"class", "mb-1"}};
  if (narrow) attrs["style"] = "max-width: 230px;";
  return e::Li(std::move(attrs), std::move(control));
}

// The listing is drawn from p without the added value, so the posted search and page stay in
// effect.
Result Add(const ctx::Context& c, Params& p, const ListKind& kind, StoreAdd add, StoreList list) {
  if (auto err = add(c, Value(p, kind.field))) return Fail(c, err);
  p.erase(std::string(kind.field));
  return ListPage(c, p, kind, Of(list));
}

}  // namespace

// std::from_chars takes a leading '-' but not '+', so '+' is stripped by hand and "+-5" is refused
// explicitly. Examples: "" gives emptyValue, "+3" gives 3, "-2" gives -2, "3x", " 3" and "+" fail.
// Values are held to the int range because ListPage passes the page to Paginator as an int.
commerr::Result<int64_t> ParsePage(std::string_view text, int64_t emptyValue) {
  if (text.empty()) return emptyValue;
  std::string_view digits = text;
  // A sign may lead; only digits follow it.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (text.front() == '+' && digits.front() == '-') || ec != std::errc() ||
      end != digits.data() + digits.size() || v < INT_MIN || v > INT_MAX) {
    return commerr::Err(ErrBadPage);
  }
  return v;
}

Result ListPage(const ctx::Context& c, Params& p, const ListKind& kind, const Lister& list) {
  const std::string search = Value(p, "search");
  auto parsed = ParsePage(Value(p, "page"), 1);
  if (!parsed) return Fail(c, parsed.error());
  // A negative page has no entries of its own; it is taken for the first one.
  const int64_t page = *parsed < 0 ? 1 : *parsed;
  auto got = list(c, search, page, kPageSize);
  if (!got) return Fail(c, got.error());
  const tk::Menu m = pattern::CtlMenu();

  Els content;
  content.push_back(
      e::P({{"style", "text-align: center; margin-left: auto; margin-right: auto;"}},
           e::Text(fmt::format(fmt::runtime(search.empty() ? kind.countAll : kind.countFound),
                               got->total))));
  // No table at all when the page has no entries.
  if (!got->entries.empty()) {
    Els rows;
    for (const auto& entry : got->entries) {
      rows.push_back(e::Tr(Cell(e::Text(entry)), Cell(m.Item(kind.removeAction, kind.rowButton,
                                                             "btn btn-secondary btn-sm btn-block",
                                                             {{std::string(kind.field), entry}}))));
    }
    content.push_back(e::Table({{"class", std::string(kind.tableClass)},
                                {"style", "margin-left: auto; margin-right: auto;"}},
                               pattern::HeadRow({kind.column, "Действие"}),
                               e::Tbody(std::move(rows))));
  }
  // Rounds up: 41 entries give (41 + 19) / 20 = 3 pages, none give 0.
  const int64_t pages = (got->total + kPageSize - 1) / kPageSize;
  // Also shown when the page is not 1, so a page beyond the end (with no rows) still offers links
  // back.
  if (pages >= 2 || page != 1) {
    // page is at least 1 and at most INT_MAX after ParsePage, so its cast is exact; pages is
    // clamped first.
    content.push_back(tk::Paginator(static_cast<int>(std::min<int64_t>(pages, INT_MAX)),
                                    static_cast<int>(page), [&](int n, const std::string& cls) {
                                      Params args{{"page", std::to_string(n)}};
                                      // Links keep the filter only when there is one.
                                      if (!search.empty()) args["search"] = search;
                                      return m.Item(kind.listAction, std::to_string(n), cls, args);
                                    }));
  }

  Result r;
  r.Title = std::string(kind.title);
  // Only list kinds with an add action get the add form.
  if (!kind.addAction.empty()) {
    r.Controls.push_back(ControlItem(m.SmallInputItem(kind.addAction, kind.placeholder, kind.field,
                                                      "Добавить", "btn btn-outline-primary btn-sm"),
                                     true));
  }
  r.Controls.push_back(
      ControlItem(m.SmallInputValueItem(kind.listAction, "Фильтр", "search", "Искать", search,
                                        "btn btn-outline-primary btn-sm"),
                  true));
  if (!search.empty()) {
    // Sends an empty search, which the list page counts as no filter.
    r.Controls.push_back(
        ControlItem(m.Item(kind.listAction, "Сбросить фильтр",
                           "btn btn-outline-secondary btn-sm btn-block", {{"search", ""}}),
                    false));
  }
  // The page button removes what this listing shows (its search and page); the all button sends
  // only an empty page, which RemovePage reads as page 0.
  if (!got->entries.empty()) {
    static constexpr std::string_view kDanger = "btn btn-outline-danger btn-sm btn-block";
    r.Controls.push_back(ControlItem(
        m.ConfirmedMenuItem(kind.removeAction, "Удалить на странице", kDanger, kind.askPage,
                            {{"search", search}, {"page", std::to_string(page)}}),
        false));
    r.Controls.push_back(ControlItem(
        m.ConfirmedMenuItem(kind.removeAction, "Удалить все", kDanger, kind.askAll, {{"page", ""}}),
        false));
  }
  return pattern::Framed(std::move(r), e::Group(std::move(content)));
}

// An empty page parses to 0 here, not 1 as in ListPage.
Result RemovePage(const ctx::Context& c, Params& p, const ListKind& kind, const Remover& remove,
                  const Lister& list, bool freshList) {
  auto page = ParsePage(Value(p, "page"), 0);
  if (!page) return Fail(c, page.error());
  // A negative page describes no entries: nothing is removed.
  if (*page >= 0) {
    // A row button sends its entry; the page buttons send none, so the remover gets an empty entry
    // together with search and page.
    if (auto err = remove(c, Value(p, kind.field), Value(p, "search"), *page, kPageSize))
      return Fail(c, err);
  }
  // With no fields the list is the first page, unfiltered.
  if (freshList) {
    Params none;
    return ListPage(c, none, kind, list);
  }
  // The posted search and page remain, so the list returns to where the removal was made.
  p.erase(std::string(kind.field));
  return ListPage(c, p, kind, list);
}

Result WhiteListIPs(const ctx::Context& c, structs::Session&, Params& p) {
  return ListPage(c, p, kWhiteIPs, Of(smtpacl::WhitelistedIPs));
}
Result BlackListIPs(const ctx::Context& c, structs::Session&, Params& p) {
  return ListPage(c, p, kBlackIPs, Of(smtpacl::BlacklistedIPs));
}
Result WhiteListEmails(const ctx::Context& c, structs::Session&, Params& p) {
  return ListPage(c, p, kWhiteSenders, Of(smtpacl::WhitelistedSenders));
}
Result BlackListEmails(const ctx::Context& c, structs::Session&, Params& p) {
  return ListPage(c, p, kBlackSenders, Of(smtpacl::BlacklistedSenders));
}

// Each store call is paired with the listing of the same list for the page shown afterwards.
Result WhitelistIP(const ctx::Context& c, structs::Session&, Params& p) {
  return Add(c, p, kWhiteIPs, smtpacl::WhitelistIP, smtpacl::WhitelistedIPs);
}
Result BlacklistIP(const ctx::Context& c, structs::Session&, Params& p) {
  return Add(c, p, kBlackIPs, smtpacl::BlacklistIP, smtpacl::BlacklistedIPs);
}
Result WhitelistEmail(const ctx::Context& c, structs::Session&, Params& p) {
  return Add(c, p, kWhiteSenders, smtpacl::WhitelistSender, smtpacl::WhitelistedSenders);
}
Result BlacklistEmail(const ctx::Context& c, structs::Session&, Params& p) {
  return Add(c, p, kBlackSenders, smtpacl::BlacklistSender, smtpacl::BlacklistedSenders);
}

// None of the four asks for a fresh list: the page after a removal keeps the posted filter and
// page.
Result UnWhitelistIP(const ctx::Context& c, structs::Session&, Params& p) {
  return RemovePage(c, p, kWhiteIPs, smtpacl::UnWhitelistIP, Of(smtpacl::WhitelistedIPs), false);
}
Result UnBlacklistIP(const ctx::Context& c, structs::Session&, Params& p) {
  return RemovePage(c, p, kBlackIPs, smtpacl::UnBlacklistIP, Of(smtpacl::BlacklistedIPs), false);
}
Result UnWhitelistEmail(const ctx::Context& c, structs::Session&, Params& p) {
  return RemovePage(c, p, kWhiteSenders, smtpacl::UnWhitelistSender,
                    Of(smtpacl::WhitelistedSenders), false);
}
Result UnBlacklistEmail(const ctx::Context& c, structs::Session&, Params& p) {
  return RemovePage(c, p, kBlackSenders, smtpacl::UnBlacklistSender,
                    Of(smtpacl::BlacklistedSenders), false);
}

}  // namespace ctl_ng::actions::smtp_acl
