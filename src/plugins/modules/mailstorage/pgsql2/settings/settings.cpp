/*
 * Keeps a PostgreSQL mail storage's settings per mail domain in the settings database taken from
 * the context, each under root|domain|key, with the list of domains under root|mailDomains. Set
 * writes a domain from the form's field map, GetParams reads it back into StorageParams, Del
 * removes the domain and its keys, and FromParams turns StorageParams into the form's field
 * descriptors. Form keys and stored keys differ for the folders and the smart host; Set maps them
 * one way and FromParams maps them back.
 */
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/osteltypes/plugin.h"

namespace plugins::modules::mailstorage::pgsql2::settings {

using commerr::Err;
using commerr::Trace;

namespace {

const commerr::Error ErrUnknownDomain = commerr::New("unknown domain");
const commerr::Error ErrNoSuchDomain = commerr::New("no such mail domain");
const commerr::Error ErrNoSettings = commerr::New("no settings database");

// The folder keys in form order, with their form keys.
struct FolderKey {
  const char* key;
  const char* form;
};
// Recovery is not listed here, so Set leaves that folder's stored name as it is; GetParams still
// reads it.
constexpr FolderKey kFolders[] = {{"Archive", "dfArchive"}, {"Drafts", "dfDrafts"},
                                  {"Junk", "dfJunk"},       {"Sent", "dfSent"},
                                  {"Trash", "dfTrash"},     {"SharedRoot", "dfSharedRoot"}};

std::string ListKey(const std::string& root) { return root + "|mailDomains"; }

// A whole decimal integer, optionally signed.
commerr::Result<int64_t> ParseNumber(const std::string& v) {
  int64_t n = 0;
  const char* b = v.data();
  const char* e = b + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, n);
  if (v.empty() || ec != std::errc() || p != e)
    return Err(commerr::New(fmt::format("parsing \"{}\": invalid number", v)));
  return n;
}

// A missing form field reads as empty text, which makes Set fail for numeric fields.
std::string Opt(const std::map<std::string, std::string>& o, const std::string& k) {
  auto it = o.find(k);
  return it == o.end() ? std::string() : it->second;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

// An empty value deletes all four smart-host keys. Otherwise the text after the last @ is
// host:port, and the port is required. User and password are written only when there is exactly
// one @ and the part before it is user:pass with both halves non-empty. So "u:p@mx:25" stores all
// four keys, while "mx:25" stores only host and port and leaves the stored user and password as
// they were.
commerr::Error StoreSmartHost(const ctx::Context& c, osteltypes::SettingsDbPlugin& db,
                              const std::string& root, const std::string& d, const std::string& v) {
  if (v.empty()) {
    for (const char* k : {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"})
      if (commerr::Error err = db.Del(c, Key(root, d, k))) return Trace(err);
    return {};
  }
  // With more than one @, only the last piece is read as host:port and no credentials are written,
  // since at.size() is then above 2.
  std::vector<std::string> at = Split(v, '@');
  std::vector<std::string> hp = Split(at.back(), ':');
  if (commerr::Error err = db.SetString(c, Key(root, d, "SmartHost|Host"), hp[0]))
    return Trace(err);
  auto port = ParseNumber(hp.size() > 1 ? hp[1] : std::string());
  if (!port) return Trace(port.error());
  if (commerr::Error err = db.SetInt(c, Key(root, d, "SmartHost|Port"), *port)) return Trace(err);
  if (at.size() == 2 && !at[0].empty()) {
    std::vector<std::string> up = Split(at[0], ':');
    if (up.size() == 2 && !up[0].empty() && !up[1].empty()) {
      if (commerr::Error err = db.SetString(c, Key(root, d, "SmartHost|User"), up[0]))
        return Trace(err);
      if (commerr::Error err = db.SetString(c, Key(root, d, "SmartHost|Pass"), up[1]))
        return Trace(err);
    }
  }
  return {};
}

}  // namespace

// Returns the settings plugin set in the context values; the pointer is held by them, not by the
// caller.
commerr::Result<osteltypes::SettingsDbPlugin*> Db(const ctx::Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  if (!cv || !cv->Settings) return Err(ErrNoSettings);
  return cv->Settings.get();
}

// Keys nest with |: Key("r", "d", "SmartHost|Host") gives "r|d|SmartHost|Host".
std::string Key(const std::string& root, const std::string& domain, const std::string& key) {
  return root + "|" + domain + "|" + key;
}

// GetParams starts from a blank StorageParams rather than from these defaults; only its zero quota
// threshold falls back to the same 90.
StorageParams EmptyParams() {
  StorageParams p;
  p.Host = "localhost";
  p.Port = 5432;
  p.MboxesDb = "ostel_mailboxes";
  p.User = "ostel";
  p.MaxConn = 40;
  p.IMAPDefaultFolders = {{"Archive", "Архив"},
                          {"Drafts", "Черновики"},
                          {"Junk", "Спам"},
                          {"Sent", "Отправленные"},
                          {"Trash", "Корзина"},
                          {"Recovery", kDefaultRecovery},
                          {"SharedRoot", kDefaultSharedRoot}};
  p.DefaultUserQuota = 51200;
  p.TrashAdditionalQuota = 100;
  p.QuotaNotifyThreshold = 90;
  return p;
}

commerr::Result<StorageParams> GetParams(const ctx::Context& c, const std::string& root,
                                         const std::string& d) {
  auto db = Db(c);
  if (!db) return Err(db.error());
  // Only domains in the list are read, whatever keys may exist for others.
  if (!(*db)->StrListContains(c, ListKey(root), d)) return Err(ErrUnknownDomain);
  StorageParams p;
  // All seven folder names are read, Recovery included, before any connection setting.
  for (const char* f : {"Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot"}) {
    auto v = (*db)->GetString(c, Key(root, d, f));
    if (!v) return Err(v.error());
    p.IMAPDefaultFolders[f] = *v;
  }
  auto str = [&](const char* k, std::string& out) -> commerr::Error {
    auto v = (*db)->GetString(c, Key(root, d, k));
    if (!v) return Trace(v.error());
    out = *v;
    return {};
  };
  auto num = [&](const char* k, int64_t& out) -> commerr::Error {
    auto v = (*db)->GetInt(c, Key(root, d, k));
    if (!v) return Trace(v.error());
    out = *v;
    return {};
  };
  if (commerr::Error err = str("Host", p.Host)) return Err(err);
  if (commerr::Error err = num("Port", p.Port)) return Err(err);
  if (commerr::Error err = str("MboxesDb", p.MboxesDb)) return Err(err);
  if (commerr::Error err = str("User", p.User)) return Err(err);
  if (commerr::Error err = str("Pass", p.Pass)) return Err(err);
  if (commerr::Error err = num("MaxConn", p.MaxConn)) return Err(err);
  auto rec = (*db)->GetBool(c, Key(root, d, "RecoveryEnabled"));
  if (!rec) return Err(rec.error());
  p.RecoveryEnabled = *rec;
  auto sh = BuildSmartHost(c, root, d);
  if (!sh) return Err(sh.error());
  p.SmartHost = *sh;
  if (commerr::Error err = num("DefaultUserQuota", p.DefaultUserQuota)) return Err(err);
  if (commerr::Error err = num("TrashAdditionalQuota", p.TrashAdditionalQuota)) return Err(err);
  if (commerr::Error err = num("QuotaNotifyThreshold", p.QuotaNotifyThreshold)) return Err(err);
  // A stored 0 is taken as unset and replaced by the default 90.
  if (p.QuotaNotifyThreshold == 0) p.QuotaNotifyThreshold = 90;
  return p;
}

commerr::Error Set(const ctx::Context& c, const std::string& root, const std::string& mailDomain,
                   const std::map<std::string, std::string>& o) {
  auto dbr = Db(c);
  if (!dbr) return Trace(dbr.error());
  osteltypes::SettingsDbPlugin& db = **dbr;
  std::string d = mailDomain;
  // The domain is stored lowercased and must pass IsSafeKeyPart, since it becomes part of every
  // key.
  d = helpers::utf8::AsciiLower(d);
  if (!ostelfuncs::IsSafeKeyPart(d)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  // The domain is added to the list before any of its values are written.
  if (!db.StrListContains(c, ListKey(root), d))
    if (commerr::Error err = db.StrListAppend(c, ListKey(root), d)) return Trace(err);
  auto str = [&](const char* k, const std::string& v) {
    return db.SetString(c, Key(root, d, k), v);
  };
  auto num = [&](const char* k, const std::string& v) -> commerr::Error {
    auto n = ParseNumber(v);
    if (!n) return n.error();
    return db.SetInt(c, Key(root, d, k), *n);
  };
  if (commerr::Error err = str("Host", Opt(o, "Host"))) return Trace(err);
  if (commerr::Error err = num("Port", Opt(o, "Port"))) return Trace(err);
  if (commerr::Error err = str("MboxesDb", Opt(o, "MboxesDb"))) return Trace(err);
  if (commerr::Error err = str("User", Opt(o, "User"))) return Trace(err);
  // An empty password field keeps the stored password; FromParams always shows that field empty,
  // so a form sent back unchanged does not clear it.
  if (std::string pass = Opt(o, "Pass"); !pass.empty())
    if (commerr::Error err = str("Pass", pass)) return Trace(err);
  if (commerr::Error err = num("MaxConn", Opt(o, "MaxConn"))) return Trace(err);
  for (const FolderKey& f : kFolders)
    if (commerr::Error err = str(f.key, Opt(o, f.form))) return Trace(err);
  if (commerr::Error err = StoreSmartHost(c, db, root, d, Opt(o, "smart_host"))) return Trace(err);
  // Only the exact text "on" counts as on; anything else, including a missing field, stores false.
  if (commerr::Error err =
          db.SetBool(c, Key(root, d, "RecoveryEnabled"), Opt(o, "RecoveryEnabled") == "on"))
    return Trace(err);
  // The three quotas go through ParseNumber, so each must be present as a number.
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota", "QuotaNotifyThreshold"})
    if (commerr::Error err = num(k, Opt(o, k))) return Trace(err);
  return {};
}

// d is matched as given. The domain leaves the list first, then its keys are deleted one by one;
// the first failing Del returns, and any later keys stay.
commerr::Error Del(const ctx::Context& c, const std::string& root, const std::string& d) {
  auto db = Db(c);
  if (!db) return Trace(db.error());
  if (!(*db)->StrListContains(c, ListKey(root), d)) return Trace(ErrNoSuchDomain);
  if (commerr::Error err = (*db)->StrListExclude(c, ListKey(root), d)) return Trace(err);
  // Covers every key that Set, StoreSmartHost and GetParams use, Recovery included.
  for (const char* k : {"Host",
                        "Port",
                        "MboxesDb",
                        "User",
                        "Pass",
                        "MaxConn",
                        "Archive",
                        "Drafts",
                        "Junk",
                        "Sent",
                        "Trash",
                        "Recovery",
                        "RecoveryEnabled",
                        "SharedRoot",
                        "SmartHost|Host",
                        "SmartHost|Port",
                        "SmartHost|User",
                        "SmartHost|Pass",
                        "DefaultUserQuota",
                        "TrashAdditionalQuota",
                        "QuotaNotifyThreshold"})
    if (commerr::Error err = (*db)->Del(c, Key(root, d, k))) return Trace(err);
  return {};
}

// An empty stored host means there is no smart host, and the other three keys are then not read;
// otherwise any failed read returns its error.
commerr::Result<std::optional<osteltypes::SmartHost>> BuildSmartHost(const ctx::Context& c,
                                                                     const std::string& root,
                                                                     const std::string& d) {
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto host = (*db)->GetString(c, Key(root, d, "SmartHost|Host"));
  if (!host) return Err(host.error());
  if (host->empty()) return std::optional<osteltypes::SmartHost>();
  osteltypes::SmartHost sh;
  sh.Host = *host;
  auto port = (*db)->GetInt(c, Key(root, d, "SmartHost|Port"));
  if (!port) return Err(port.error());
  sh.Port = *port;
  auto user = (*db)->GetString(c, Key(root, d, "SmartHost|User"));
  if (!user) return Err(user.error());
  sh.User = *user;
  auto pass = (*db)->GetString(c, Key(root, d, "SmartHost|Pass"));
  if (!pass) return Err(pass.error());
  sh.Pass = *pass;
  return std::optional<osteltypes::SmartHost>(sh);
}

// The password field is always empty, and the smart host is shown as host:port without user and
// password. Sending that value back through Set rewrites only host and port and keeps the stored
// credentials.
osteltypes::SettingsDescriptor FromParams(const StorageParams& p) {
  auto folder = [&](const char* k) {
    auto it = p.IMAPDefaultFolders.find(k);
    // A folder missing from the map shows as empty text.
    return it == p.IMAPDefaultFolders.end() ? std::string() : it->second;
  };
  std::string smart;
  if (p.SmartHost) smart = fmt::format("{}:{}", p.SmartHost->Host, p.SmartHost->Port);
  return {
      {1, "Host", "Адрес сервера", p.Host},
      {3, "Port", "Порт сервера", p.Port},
      {1, "MboxesDb", "Имя базы данных", p.MboxesDb},
      {1, "User", "Имя пользователя", p.User},
      {2, "Pass", "Пароль", ""},
      {6, "MaxConn", "Максимальное количество одновременных подключений", p.MaxConn, 1},
      {1, "dfArchive", "Архивная папка", folder("Archive")},
      {1, "dfDrafts", "Папка черновиков", folder("Drafts")},
      {1, "dfJunk", "Папка спама", folder("Junk")},
      {1, "dfSent", "Папка отправленных", folder("Sent")},
      {1, "dfTrash", "Папка корзины", folder("Trash")},
      {1, "dfSharedRoot", "Корневая папка общих папок", folder("SharedRoot")},
      {9, "dfRecovery", "Папка восстановления", folder("Recovery")},
      {4, "RecoveryEnabled", "Включить папку восстановления", p.RecoveryEnabled},
      {1, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)", smart},
      {3, "DefaultUserQuota", "Квота по умолчанию, МБ", p.DefaultUserQuota},
      {3, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ", p.TrashAdditionalQuota},
      {6, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %", p.QuotaNotifyThreshold,
       0},
  };
}

}  // namespace plugins::modules::mailstorage::pgsql2::settings
