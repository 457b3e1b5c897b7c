/*
 * Puts the ban list onto the generic access-list pages of smtp_acl. kBans supplies the titles,
 * field, button texts and action names, Banned adapts security::GetBannedIPs to the Listing those
 * pages expect, and the two actions hand both to smtp_acl.
 */
#include "ctl_ng/actions/ban/ban.h"

#include "ctl_ng/actions/smtp_acl/smtp_acl.h"
#include "security/bans.h"

namespace ctl_ng::actions::ban {

namespace {

using smtp_acl::Listing;

// Only listing and unbanning are offered here, so addAction and placeholder are left empty.
constexpr smtp_acl::ListKind kBans = {
    .title = "Заблокированные IP",
    .listAction = "banned_ips",
    .addAction = "",
    .removeAction = "unban_ip",
    .field = "ip",
    .countFound = "Найдено заблокированных IP: {}",
    .countAll = "Заблокированных IP в списке: {}",
    .column = "IP",
    .rowButton = "Разблокировать",
    .placeholder = "",
    .askPage = "Удалить все заблокированные IP на странице?",
    .askAll = "Удалить все заблокированные IP?",
    .tableClass = "table-striped",
};

// Passes the error on unchanged, otherwise moves the addresses and the total count into a Listing.
commerr::Result<Listing> Banned(const ctx::Context& c, const std::string& search, int64_t page,
                                int64_t size) {
  auto r = security::GetBannedIPs(c, search, page, size);
  if (!r) return commerr::Err(r.error());
  return Listing{std::move(r->IPs), r->Total};
}

}  // namespace

Result ListPage(const ctx::Context& c, structs::Session&, Params& p) {
  return smtp_acl::ListPage(c, p, kBans, Banned);
}

Result UnBan(const ctx::Context& c, structs::Session&, Params& p) {
  // The lambda only adapts UnBanIP to RemovePage's callback shape, passing the address, filter and
  // paging through; Banned is passed as well so the list can be read again after removal.
  return smtp_acl::RemovePage(
      c, p, kBans,
      [](const ctx::Context& c, const std::string& ip, const std::string& search, int64_t page,
         int64_t size) { return security::UnBanIP(c, ip, search, page, size); },
      Banned, true);
}

}  // namespace ctl_ng::actions::ban
