// The plugin object: identity, the settings of each served domain and their form, quotas,
// the smart host, the opening of a user's INBOX, and dispatch of the named actions.
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"

#include <fmt/format.h>

#include <mutex>

#include "libs/helpers/maildirexport/maildirexport.h"
#include "libs/helpers/utf8/quote.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/mailstorage/maildir/actions.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/tools.h"
#include "plugins/modules/mailstorage/maildir/web/web.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;
using ctx::Context;
using osteltypes::DoArgs;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;
using osteltypes::SmartHost;

namespace {

// "no such mail domain": DelSettings of a domain that is not served.
const Error ErrNoSuchMailDomain = commerr::New("no such mail domain");
// "invalid MailDirRoot": a root that is not absolute or holds ".." or a control character.
const Error ErrInvalidMailDirRoot = commerr::New("invalid MailDirRoot");

// The keys under a domain that DelSettings removes, as stored. The folder keys are written from
// the form's "df"-prefixed fields. The SmartHost keys and MaildirInboxPath are written by
// SetSettings as well.
constexpr const char* kDomainKeysToDelete[] = {
    "MailDirRoot",       "Archive",        "Drafts",         "Junk",
    "Sent",              "Trash",          "SmartHost|Host", "SmartHost|Port",
    "SmartHost|User",    "SmartHost|Pass", "DefaultUserQuota", "TrashAdditionalQuota",
    "MaildirInboxPath",  "QuotaNotifyThreshold"};

// A decimal integer as Go's strconv.Atoi reads one, with its error text.
Result<int64_t> Atoi(const std::string& s) {
  // A leading sign is skipped. At most 18 digits are taken, so v stays below 10^18 and cannot
  // overflow int64_t. An empty string, a bare sign or any non-digit gives the error. For example,
  // "+42" reads as 42, and "-" fails.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool ok = i < s.size() && s.size() - i <= 18;
  int64_t v = 0;
  for (size_t k = i; ok && k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') ok = false;
    else v = v * 10 + (s[k] - '0');
  }
  if (!ok)
    return Err(commerr::New(
        fmt::format("strconv.Atoi: parsing {}: invalid syntax", helpers::utf8::Quote(s))));
  // s is non-empty here, since ok requires at least one digit.
  return s[0] == '-' ? -v : v;
}

// Always returns at least one element. An empty string gives {""}, "a::b" gives {"a","","b"}, and
// a trailing separator adds a final empty element.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Writes "user@host:port" only when both User and Pass are set. For example, User "u", Pass "p",
// Host "h" and Port 25 give "u@h:25". With no smart host, the field is empty.
std::string SmartHostText(const std::optional<SmartHost>& sh) {
  if (!sh) return "";
  // The password never goes into the form; saving the form back keeps it.
  std::string prefix = !sh->User.empty() && !sh->Pass.empty() ? sh->User + "@" : "";
  return fmt::format("{}{}:{}", prefix, sh->Host, sh->Port);
}

// Folder names come from IMAPDefaultFolders, and a missing entry shows as empty text. The form
// field names (dfArchive and the like) differ from the stored keys, and SetSettings maps them
// back.
SettingsDescriptor returnSettings(const MaildirParams& p) {
  auto dir = [&](const char* k) {
    auto it = p.IMAPDefaultFolders.find(k);
    return it == p.IMAPDefaultFolders.end() ? std::string() : it->second;
  };
  using osteltypes::kSettingInt;
  using osteltypes::kSettingIntMin;
  using osteltypes::kSettingText;
  return {
      {kSettingText, "MailDirRoot", "Корневой каталог почтовых ящиков", p.MailDirRoot},
      {kSettingText, "dfArchive", "Архивная папка", dir("Archive")},
      {kSettingText, "dfDrafts", "Папка черновиков", dir("Drafts")},
      {kSettingText, "dfJunk", "Папка спама", dir("Junk")},
      {kSettingText, "dfSent", "Папка отправленных", dir("Sent")},
      {kSettingText, "dfTrash", "Папка корзины", dir("Trash")},
      {kSettingText, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)",
       SmartHostText(p.SmartHost)},
      {kSettingInt, "DefaultUserQuota", "Квота по умолчанию, МБ", p.DefaultUserQuota},
      {kSettingInt, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ",
       p.TrashAdditionalQuota},
      {kSettingIntMin, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %",
       p.QuotaNotifyThreshold, int64_t{5}},
  };
}

// The values GetEmptySettings shows for a domain not yet configured. DefaultUserQuota is in MB by
// its form label, so 51200 is 50 × 1024.
MaildirParams DefaultParams() {
  MaildirParams p;
  p.IMAPDefaultFolders = {{"Archive", "Архив"},
                          {"Drafts", "Черновики"},
                          {"Junk", "Спам"},
                          {"Sent", "Отправленные"},
                          {"Trash", "Корзина"}};
  p.MailDirRoot = "/var/mail";
  p.DefaultUserQuota = 51200;
  p.TrashAdditionalQuota = 100;
  p.QuotaNotifyThreshold = 90;
  return p;
}

// mu_ guards exporter_ and pass_end_. Init sets both. Web reads exporter_, and the pass-end
// callback clears it.
class maildirStorage final : public osteltypes::MailstoragePlugin {
 public:
  // A domain that is not served fails before any change. The domain leaves the mailDomains list
  // before its keys are deleted, so a failed delete leaves the remaining keys under a domain that
  // is no longer listed.
  Error DelSettings(const Context& c, const std::string& domain) override {
    auto& db = SettingsDb(c);
    const std::string& root = sdbPluginRoot();
    auto served = IsServed(c, root, domain);
    if (!served) return Trace(served.error());
    if (!*served) return Trace(ErrNoSuchMailDomain);
    if (Error e = db.StrListExclude(c, root + "|mailDomains", domain)) return Trace(e);
    for (const char* k : kDomainKeysToDelete)
      if (Error e = db.Del(c, DomainKey(root, domain, k))) return Trace(e);
    return {};
  }

  // args is taken by value, so adding sdb_plugin_root does not touch the caller's map.
  Result<std::any> Do(const Context& c, std::string_view action, DoArgs args) override {
    const auto& table = ActionMap();
    // contains() rather than comparing iterators: std::any makes that comparison ambiguous.
    if (!table.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
    args["sdb_plugin_root"] = std::string(sdbPluginRoot());
    auto r = table.find(action)->second(c, args);
    if (!r) return Err(r.error());
    return r;
  }

  Result<std::string> GetDesc(const Context&) override {
    return std::string("Maildir mail storage");
  }
  Result<std::string> GetName(const Context&) override { return std::string(kPluginName); }
  Result<int> GetPType(const Context&) override { return int{osteltypes::kMailstorage}; }
  Result<std::string> GetVersion(const Context&) override { return std::string("1.0.0"); }
  bool IsShared(const Context&) override { return false; }
  bool WebExists(const Context&) override { return true; }

  // Each call makes a new exporter and replaces the stored one. The cancel callback holds only a
  // weak pointer, so the plugin keeps the sole strong reference. The callback clears exporter_
  // only if it is still the exporter this call made, so a later Init's exporter survives an
  // earlier pass ending.
  bool Init(const Context& c) override {
    auto fresh = helpers::maildirexport::NewExporter(c);
    {
      std::lock_guard lk(mu_);
      exporter_ = fresh;
    }
    // The exporter holds the pass context, whose values hold the plugin pool and so this
    // plugin: it is let go when the pass ends, so that a finished pass is freed.
    std::weak_ptr<helpers::maildirexport::Exporter> weak = fresh;
    fresh.reset();
    auto reg = c.OnCancel([this, weak] {
      // Declared before the lock, so it is destroyed after the lock_guard releases mu_. Any wait
      // in the exporter's destructor then happens without the lock held.
      std::shared_ptr<helpers::maildirexport::Exporter> ending;  // joined after the unlock
      std::lock_guard lk(mu_);
      if (auto e = weak.lock(); e && e == exporter_) ending = std::move(exporter_);
    });
    std::lock_guard lk(mu_);
    // Replacing the registration drops the previous pass's one.
    pass_end_ = std::move(reg);
    return true;
  }

  Result<SettingsDescriptor> GetEmptySettings(const Context&) override {
    return returnSettings(DefaultParams());
  }

  Result<SettingsDescriptor> GetSettings(const Context& c, const std::string& domain) override {
    auto p = maildir::GetSettings(c, sdbPluginRoot(), domain);
    if (!p) return Err(p.error());
    return returnSettings(*p);
  }

  // The name and the root are checked before any write. The quota and threshold values are parsed
  // while saving, so a non-numeric value fails after the earlier keys, the domain list entry and
  // the smart host are already written.
  Error SetSettings(const Context& c, const std::string& instance,
                    const FormValues& values) override {
    auto& db = SettingsDb(c);
    const std::string& root = sdbPluginRoot();
    const std::string domain = helpers::utf8::ToLower(instance);
    // The domain becomes a directory name and part of settings keys.
    if (Error e = CheckName(domain)) return Trace(e);
    // A field missing from the form reads as empty. Empty text is written as-is for string keys,
    // but Atoi rejects it for the number fields.
    auto value = [&](const char* k) {
      auto it = values.find(k);
      return it == values.end() ? std::string() : it->second;
    };
    auto key = [&](std::string_view name) { return DomainKey(root, domain, name); };
    // Every mailbox path starts here: only a plain absolute path is taken.
    if (!helpers::maildirexport::IsAllowedTarget(value("MailDirRoot")))
      return Trace(ErrInvalidMailDirRoot);
    auto served = IsServed(c, root, domain);
    if (!served) return Trace(served.error());
    if (!*served)
      if (Error e = db.StrListAppend(c, root + "|mailDomains", domain)) return Trace(e);
    for (auto [name, field] : {std::pair{"MailDirRoot", "MailDirRoot"},
                               std::pair{"Archive", "dfArchive"}, std::pair{"Drafts", "dfDrafts"},
                               std::pair{"Junk", "dfJunk"}, std::pair{"Sent", "dfSent"},
                               std::pair{"Trash", "dfTrash"}})
      if (Error e = db.SetString(c, key(name), value(field))) return Trace(e);
    if (Error e = SaveSmartHost(c, key, value("smart_host"))) return Trace(e);
    for (auto [name, field] : {std::pair{"DefaultUserQuota", "DefaultUserQuota"},
                               std::pair{"TrashAdditionalQuota", "TrashAdditionalQuota"}}) {
      auto n = Atoi(value(field));
      if (!n) return Trace(n.error());
      if (Error e = db.SetInt(c, key(name), *n)) return Trace(e);
    }
    // A fixed pattern with two %s slots, rewritten on every save and never taken from the form.
    if (Error e = db.SetString(c, key("MaildirInboxPath"), "%s/%s/.maildir")) return Trace(e);
    auto threshold = Atoi(value("QuotaNotifyThreshold"));
    if (!threshold) return Trace(threshold.error());
    if (Error e = db.SetInt(c, key("QuotaNotifyThreshold"), *threshold)) return Trace(e);
    return {};
  }

  // The exporter is copied under mu_ so the page runs without the lock held. After the pass has
  // ended it may be null. Pages get it through the context under web::kExporterKey.
  Result<std::any> Web(const Context& c, const std::string& domain, const std::string& action,
                       const FormValues& params) override {
    const auto& pages = web::WebActions();
    auto page = pages.find(action);
    if (page == pages.end()) return Err(osteltypes::ErrDoActionNotFound);
    FormValues p = params;
    p["sdb_plugin_root"] = sdbPluginRoot();
    std::shared_ptr<helpers::maildirexport::Exporter> exporter;
    {
      std::lock_guard lk(mu_);
      exporter = exporter_;
    }
    auto r = page->second(ctx::WithValue(c, web::kExporterKey, std::move(exporter)), domain, p);
    if (!r) return Err(r.error());
    return std::any(std::move(*r));
  }

  // --- mail storage ---
  Result<int64_t> GetDefaultQuota(const Context& c, const std::string& domain) override {
    return ServedInt(c, domain, "DefaultUserQuota");
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context& c, const std::string& domain) override {
    return ServedInt(c, domain, "TrashAdditionalQuota");
  }

  // An unknown domain here wraps ErrUnknownMailDomain with the domain in the text. ServedInt and
  // GetSmartHost return ErrUnknownDomain instead.
  Result<std::shared_ptr<osteltypes::ImapFolder>> GetInbox(const Context& c,
                                                           const std::string& domain,
                                                           const std::string& local_part) override {
    const std::string& root = sdbPluginRoot();
    auto served = IsServed(c, root, domain);
    if (!served) return Err(served.error());
    if (!*served)
      return Err(commerr::Wrap(ErrUnknownMailDomain, fmt::format("unknown mail domain {}", domain)));
    auto path = InboxPath(c, root, domain, local_part);
    if (!path) return Err(path.error());
    auto f = Folder::GetInbox(c, root, *path, domain);
    if (!f) return Err(f.error());
    return std::shared_ptr<osteltypes::ImapFolder>(std::move(*f));
  }

  Result<uint64_t> GetMboxCount(const Context& c, const std::string& domain) override {
    auto n = MboxCount(c, sdbPluginRoot(), domain);
    if (!n) return Err(n.error());
    return n;
  }

  Result<std::optional<SmartHost>> GetSmartHost(const Context& c,
                                                const std::string& domain) override {
    const std::string& root = sdbPluginRoot();
    auto served = IsServed(c, root, domain);
    if (!served) return Err(served.error());
    if (!*served) return Err(ErrUnknownDomain);
    auto sh = BuildSmartHost(c, root, domain);
    if (!sh) return Err(sh.error());
    return sh;
  }

 private:
  // "unknown mail domain %s" (wrapped around this value).
  inline static const Error ErrUnknownMailDomain = commerr::New("unknown mail domain");

  // Shared by the two quota getters. A domain that is not served gives ErrUnknownDomain before any
  // key is read.
  Result<int64_t> ServedInt(const Context& c, const std::string& domain, const char* name) {
    const std::string& root = sdbPluginRoot();
    auto served = IsServed(c, root, domain);
    if (!served) return Err(served.error());
    if (!*served) return Err(ErrUnknownDomain);
    auto v = SettingsDb(c).GetInt(c, DomainKey(root, domain, name));
    if (!v) return Err(v.error());
    return v;
  }

  // Empty text removes all four smart host keys. Otherwise the text after the last '@' is
  // host:port. For example, "u:p@h:587" stores host "h", port 587, user "u" and pass "p". Host is
  // written before the port is parsed, so "h" with no port fails after Host is stored.
  template <class Key>
  Error SaveSmartHost(const Context& c, Key key, const std::string& text) {
    auto& db = SettingsDb(c);
    if (text.empty()) {
      for (const char* k : {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"})
        if (Error e = db.Del(c, key(k))) return Trace(e);
      return {};
    }
    auto at = Split(text, '@');
    auto hostport = Split(at.back(), ':');
    if (Error e = db.SetString(c, key("SmartHost|Host"), hostport[0])) return Trace(e);
    auto port = Atoi(hostport.size() > 1 ? hostport[1] : std::string());
    if (!port) return Trace(port.error());
    if (Error e = db.SetInt(c, key("SmartHost|Port"), *port)) return Trace(e);
    // Credentials are written only with exactly one '@' and a "user:pass" pair with both halves
    // non-empty. The "u@h:25" that SmartHostText shows has no ':' in its first half, so the stored
    // User and Pass are left as they are.
    if (at.size() == 2 && !at[0].empty()) {
      auto cred = Split(at[0], ':');
      if (cred.size() == 2 && !cred[0].empty() && !cred[1].empty()) {
        if (Error e = db.SetString(c, key("SmartHost|User"), cred[0])) return Trace(e);
        if (Error e = db.SetString(c, key("SmartHost|Pass"), cred[1])) return Trace(e);
      }
    }
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<helpers::maildirexport::Exporter> exporter_;
  ctx::CancelRegistration pass_end_;
};

}  // namespace

// Each call returns a separate plugin object with its own exporter state.
std::shared_ptr<osteltypes::MailstoragePlugin> New() { return std::make_shared<maildirStorage>(); }

}  // namespace plugins::modules::mailstorage::maildir
