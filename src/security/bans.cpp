#include "security/bans.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "logutils/logutils.h"
#include "util/cidr.h"
#include "util/settingsdb.h"

namespace security {

const commerr::Error ErrInvalidClientAddress = commerr::New("invalid client address");

namespace {

using commerr::Error;
using commerr::Result;
using DbPtr = std::shared_ptr<osteltypes::SettingsDbPlugin>;
using TreePtr = std::shared_ptr<ostelsettings::Settings>;

// The settings tree of the pass; a context without one is an error, not a crash.
Result<TreePtr> Tree(const ctx::Context& c) {
  TreePtr t;
  if (auto e = noerrors::PanicToError([&] { t = ctx_funcs::GetCtxParams(c); }))
    return commerr::Err(e);
  return t;
}

std::string Key(const char* pattern, const std::string& address) {
  return fmt::format(fmt::runtime(pattern), address);
}

Error CheckAddress(const std::string& a) {
  if (a.empty() || a == "." || a == "..")
    return commerr::Wrap(ErrInvalidClientAddress, "invalid client address: " + a);
  for (unsigned char ch : a)
    if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '|')
      return commerr::Wrap(ErrInvalidClientAddress, "invalid client address");
  return {};
}

// The start of a window of the given minutes ending now; absurd settings saturate
// instead of overflowing.
int64_t Edge(int64_t now, int64_t minutes) {
  constexpr int64_t kMaxMinutes = int64_t{1} << 40;
  minutes = std::clamp(minutes, -kMaxMinutes, kMaxMinutes);
  return now - minutes * 60;
}

// Reads the switch and the white list; true when the address is to be left alone.
Result<bool> Exempt(const ctx::Context& c, const TreePtr& t, const std::string& address) {
  const auto& sec = t->Auth->Security;
  auto on = sec.Enable.Get(c);
  if (!on) return commerr::Err(on.error());
  auto white = util::IPinCIDRlist(c, sec.FailedAuthWhitelist.Name, address);
  if (!white) return commerr::Err(white.error());
  return !*on || *white;
}

Error DeleteFromFailedAuth(const ctx::Context& c, const DbPtr& db, const std::string& a) {
  if (auto e = db->StrListExclude(c, kFailedAuthKey, a)) return commerr::Trace(e);
  if (auto e = db->Del(c, Key(kFirstFailureKey, a))) return commerr::Trace(e);
  if (auto e = db->Del(c, Key(kFailCountKey, a))) return commerr::Trace(e);
  return {};
}

using DropFn = Error (*)(const ctx::Context&, const DbPtr&, const std::string&);

// Drops, through drop, each address of the list under list_key whose time under time_key
// lies before edge.
Error DropOlderThan(const ctx::Context& c, const DbPtr& db, int64_t edge, const char* list_key,
                    const char* time_key, DropFn drop) {
  auto list = db->GetStringList(c, list_key);
  if (!list) return commerr::Trace(list.error());
  for (const std::string& a : *list) {
    auto since = db->GetInt(c, Key(time_key, a));
    if (!since) return commerr::Trace(since.error());
    if (*since < edge) {
      if (auto e = drop(c, db, a)) return commerr::Trace(e);
    }
  }
  return {};
}

// A record counts failures for the lookup window from its first failure; a record whose
// first failure lies before the window's start is dropped. These drop every such record;
// the periodic clean-up runs them, so a check of one address never walks the lists.
Error CleanExpiredFailedAuth(const ctx::Context& c, const TreePtr& t, const DbPtr& db,
                             int64_t now) {
  auto minutes = t->Auth->Security.FailedAuthLookupMinutes.Get(c);
  if (!minutes) return commerr::Trace(minutes.error());
  if (auto e = DropOlderThan(c, db, Edge(now, *minutes), kFailedAuthKey, kFirstFailureKey,
                             DeleteFromFailedAuth))
    return commerr::Trace(e);
  return {};
}

// The same rule for the one address about to be counted: its expired record is dropped
// first, so the failure starts a fresh one.
Error DropExpiredRecordOf(const ctx::Context& c, const TreePtr& t, const DbPtr& db,
                          const std::string& a, int64_t now) {
  auto since = db->GetInt(c, Key(kFirstFailureKey, a));
  if (!since) return commerr::Trace(since.error());
  auto minutes = t->Auth->Security.FailedAuthLookupMinutes.Get(c);
  if (!minutes) return commerr::Trace(minutes.error());
  if (*since >= Edge(now, *minutes)) return {};
  // A record without a first-failure time (left by a partial write) expires at once too;
  // an address without any record has nothing to drop.
  if (*since == 0 && !db->StrListContains(c, kFailedAuthKey, a)) return {};
  if (auto e = DeleteFromFailedAuth(c, db, a)) return commerr::Trace(e);
  return {};
}

// The address's count after this failure.
Result<int64_t> IncreaseFailedAttemptCount(const ctx::Context& c, const DbPtr& db,
                                           const std::string& a, int64_t now) {
  auto count = db->GetInt(c, Key(kFailCountKey, a));
  if (!count) return commerr::Err(count.error());
  if (*count > 0) {
    if (auto e = db->SetInt(c, Key(kFailCountKey, a), *count + 1)) return commerr::Err(e);
    return *count + 1;
  }
  // No counted record. A listed address whose count reads 0 was left by a partial
  // write: it is not counted further and expires with its first-failure time.
  if (db->StrListContains(c, kFailedAuthKey, a)) {
    auto again = db->GetInt(c, Key(kFailCountKey, a));
    if (!again) return commerr::Err(again.error());
    return *again;
  }
  if (auto e = db->StrListAppend(c, kFailedAuthKey, a)) return commerr::Err(e);
  if (auto e = db->SetInt(c, Key(kFirstFailureKey, a), now)) return commerr::Err(e);
  if (auto e = db->SetInt(c, Key(kFailCountKey, a), 1)) return commerr::Err(e);
  return 1;
}

Error BanIP(const ctx::Context& c, const DbPtr& db, const std::string& a, int64_t now) {
  if (db->StrListContains(c, kBannedKey, a)) {
    // Renewal of a ban in force.
    if (auto e = db->SetInt(c, Key(kBanTimeKey, a), now)) return commerr::Trace(e);
    return {};
  }
  if (!db->StrListContains(c, kBannedKey, a)) {
    if (auto e = db->StrListAppend(c, kBannedKey, a)) return commerr::Trace(e);
  }
  if (auto e = db->SetInt(c, Key(kBanTimeKey, a), now)) return commerr::Trace(e);
  return {};
}

Error UnbanOne(const ctx::Context& c, const DbPtr& db, const std::string& a) {
  if (auto e = db->StrListExclude(c, kBannedKey, a)) return commerr::Trace(e);
  if (auto e = db->Del(c, Key(kBanTimeKey, a))) return commerr::Trace(e);
  return {};
}

Error CleanExpiredBannedIPs(const ctx::Context& c, const TreePtr& t, const DbPtr& db, int64_t now) {
  auto minutes = t->Auth->Security.BanTimeMinutes.Get(c);
  if (!minutes) return commerr::Trace(minutes.error());
  if (auto e = DropOlderThan(c, db, Edge(now, *minutes), kBannedKey, kBanTimeKey, UnbanOne))
    return commerr::Trace(e);
  return {};
}

// The banned addresses matching search, one page of them, and how many matched.
Result<BannedIPs> SelectBanned(const ctx::Context& c, const DbPtr& db, const std::string& search,
                               int64_t page, int64_t size) {
  auto list = db->GetStringList(c, kBannedKey);
  if (!list) return commerr::Err(list.error());
  std::vector<std::string> kept;
  if (search.empty()) {
    kept = std::move(*list);
  } else {
    std::string needle = helpers::utf8::ToLower(search);
    for (auto& a : *list)
      if (helpers::utf8::ToLower(a).find(needle) != std::string::npos) kept.push_back(std::move(a));
  }
  BannedIPs out;
  out.Total = static_cast<int64_t>(kept.size());
  if (page == 0) {
    out.IPs = std::move(kept);
    return out;
  }
  // Negative pages and sizes give an empty page; large ones never overflow.
  if (page < 0 || size <= 0) return out;
  int64_t total = out.Total;
  int64_t start = (page - 1) > total / size ? total : std::min((page - 1) * size, total);
  int64_t end = std::min(start + std::min(size, total), total);
  for (int64_t i = start; i < end; ++i) out.IPs.push_back(std::move(kept[i]));
  return out;
}

// What a check of one address works with: the settings tree and database of the pass, and
// whether the address is exempt from counting and bans.
struct AddressCheck {
  TreePtr tree;
  DbPtr db;
  bool exempt = false;
};

Result<AddressCheck> BeginAddressCheck(const ctx::Context& c, const std::string& address) {
  if (auto e = CheckAddress(address)) return commerr::Err(e);
  auto t = Tree(c);
  if (!t) return commerr::Err(t.error());
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  auto exempt = Exempt(c, *t, address);
  if (!exempt) return commerr::Err(exempt.error());
  return AddressCheck{*t, *db, *exempt};
}

}  // namespace

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<bool> Bans::AuthFailed(const ctx::Context& c, const std::string& address) const {
  auto check = BeginAddressCheck(c, address);
  if (!check) return commerr::Err(check.error());
  if (check->exempt) return false;
  const TreePtr& t = check->tree;
  const DbPtr& db = check->db;

  int64_t now = now_();
  if (auto e = DropExpiredRecordOf(c, t, db, address, now)) return commerr::Err(e);
  auto count = IncreaseFailedAttemptCount(c, db, address, now);
  if (!count) return commerr::Err(count.error());
  auto max = t->Auth->Security.MaxFailedAuthAttempts.Get(c);
  if (!max) return commerr::Err(max.error());
  if (*count < *max) return false;

  if (auto e = DeleteFromFailedAuth(c, db, address)) return commerr::Err(e);
  if (auto e = BanIP(c, db, address, now)) return commerr::Err(e);
  logutils::SecurityWarn(fmt::format("Client IP {} banned.", address));
  return true;
}

// Every accepted client is checked, so the check reads a fixed handful of keys whatever
// the number of bans: one read for an address that is not listed. An expired ban no longer
// counts; the periodic clean-up takes it off the list.
Result<bool> Bans::IsBanned(const ctx::Context& c, const std::string& address) const {
  if (auto e = CheckAddress(address)) return commerr::Err(e);
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  if (!(*db)->StrListContains(c, kBannedKey, address)) return false;
  auto check = BeginAddressCheck(c, address);
  if (!check) return commerr::Err(check.error());
  if (check->exempt) return false;
  auto since = check->db->GetInt(c, Key(kBanTimeKey, address));
  if (!since) return commerr::Err(since.error());
  auto minutes = check->tree->Auth->Security.BanTimeMinutes.Get(c);
  if (!minutes) return commerr::Err(minutes.error());
  return *since >= Edge(now_(), *minutes);
}

Error Bans::CleanExpired(const ctx::Context& c) const {
  auto t = Tree(c);
  if (!t) return commerr::Trace(t.error());
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Trace(db.error());
  int64_t now = now_();
  if (auto e = CleanExpiredBannedIPs(c, *t, *db, now)) return commerr::Trace(e);
  if (auto e = CleanExpiredFailedAuth(c, *t, *db, now)) return commerr::Trace(e);
  return {};
}

Result<BannedIPs> Bans::GetBannedIPs(const ctx::Context& c, const std::string& search, int64_t page,
                                     int64_t size) const {
  auto t = Tree(c);
  if (!t) return commerr::Err(t.error());
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  if (auto e = CleanExpiredBannedIPs(c, *t, *db, now_())) return commerr::Err(e);
  auto sel = SelectBanned(c, *db, search, page, size);
  if (!sel) return commerr::Err(sel.error());
  return sel;
}

Error Bans::UnBanIP(const ctx::Context& c, const std::string& address, const std::string& search,
                    int64_t page, int64_t size) const {
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Trace(db.error());
  if (!address.empty()) {
    if (auto e = CheckAddress(address)) return commerr::Trace(e);
    if (auto e = UnbanOne(c, *db, address)) return commerr::Trace(e);
    return {};
  }
  auto sel = SelectBanned(c, *db, search, page, size);
  if (!sel) return commerr::Trace(sel.error());
  for (const std::string& a : sel->IPs)
    if (auto e = UnbanOne(c, *db, a)) return commerr::Trace(e);
  return {};
}

Result<bool> AuthFailed(const ctx::Context& c, const std::string& address) {
  return Bans().AuthFailed(c, address);
}

Result<bool> IsBanned(const ctx::Context& c, const std::string& address) {
  return Bans().IsBanned(c, address);
}

commerr::Error CleanExpired(const ctx::Context& c) { return Bans().CleanExpired(c); }

Result<BannedIPs> GetBannedIPs(const ctx::Context& c, const std::string& search, int64_t page,
                               int64_t size) {
  return Bans().GetBannedIPs(c, search, page, size);
}

commerr::Error UnBanIP(const ctx::Context& c, const std::string& address, const std::string& search,
                       int64_t page, int64_t size) {
  return Bans().UnBanIP(c, address, search, page, size);
}

}  // namespace security
