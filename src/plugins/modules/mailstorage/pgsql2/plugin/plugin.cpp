/*
 * Implements the PostgreSQL mail storage plugin behind the MailstoragePlugin interface. Most calls
 * forward to the settings, web, actions, boxes and sql modules, together with the plugin's current
 * connection pool. Init sets up a fresh pool and maildir exporter for each pass and arranges for
 * both to be let go when that pass's context is cancelled. A mutex guards the pool, the exporter
 * and the cancel registration, and callers copy them out under it before use.
 */
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"

#include <fmt/format.h>

#include <mutex>

#include "libs/helpers/maildirexport/maildirexport.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/web/web.h"

namespace plugins::modules::mailstorage::pgsql2::plugin {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::DoArgs;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;
using osteltypes::SmartHost;

namespace {

// Returned when a domain is not among the plugin's served domains.
const Error ErrUnknownDomain = commerr::New("unknown domain");

class PgStorage final : public osteltypes::MailstoragePlugin {
 public:
  // Closes whatever pool the last Init left, if Init ever ran.
  ~PgStorage() override {
    if (auto p = pools()) p->Close();
  }

  Result<std::string> GetName(const Context&) override { return std::string(kPluginName); }
  Result<std::string> GetDesc(const Context&) override {
    return std::string("PostgreSQL mail storage v2");
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("1.0.0"); }
  Result<int> GetPType(const Context&) override { return int{osteltypes::kMailstorage}; }
  bool IsShared(const Context&) override { return true; }
  bool WebExists(const Context&) override { return true; }

  // The old pool is swapped out under the lock but closed after it, so slow closes do not hold up
  // other calls.
  bool Init(const Context& c) override {
    auto fresh = std::make_shared<pool::Pool>(kSdbPluginRoot);
    auto exporter = helpers::maildirexport::NewExporter(c);
    std::shared_ptr<pool::Pool> old;
    // The cancel callback keeps only weak references, so it never extends the life of this pass's
    // pool or exporter.
    std::weak_ptr<pool::Pool> weakPools = fresh;
    std::weak_ptr<helpers::maildirexport::Exporter> weakExporter = exporter;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(pools_, fresh);
      exporter_ = exporter;
    }
    // A pass's connections are not used by the next one: close them now rather than when
    // their idle time runs out.
    if (old) old->Close();
    // From here on, exporter_ holds the only reference this method kept.
    exporter.reset();
    // The exporter keeps the pass context, whose values hold the plugin pool and so this
    // plugin: both it and the pass's pools are let go when the pass ends.
    auto reg = c.OnCancel([this, weakPools, weakExporter] {
      std::shared_ptr<helpers::maildirexport::Exporter> ending;  // joined after the unlock
      std::shared_ptr<pool::Pool> closing;
      {
        std::lock_guard lk(mu_);
        // A later Init may have already replaced these members. The callback acts only on the pool
        // and exporter of its own pass, and moving the exporter out lets it be destroyed after the
        // lock is released.
        if (auto e = weakExporter.lock(); e && e == exporter_) ending = std::move(exporter_);
        // The pool stays in pools_ after it is closed here; only the next Init replaces it.
        if (auto p = weakPools.lock(); p && p == pools_) closing = p;
      }
      if (closing) closing->Close();
    });
    // Storing the registration keeps this pass's callback tied to the plugin.
    std::lock_guard lk(mu_);
    passEnd_ = std::move(reg);
    return true;
  }

  Result<SettingsDescriptor> GetEmptySettings(const Context&) override {
    return settings::FromParams(settings::EmptyParams());
  }

  Result<SettingsDescriptor> GetSettings(const Context& c, const std::string& domain) override {
    auto p = settings::GetParams(c, kSdbPluginRoot, domain);
    if (!p) return Err(p.error());
    return settings::FromParams(*p);
  }

  Error SetSettings(const Context& c, const std::string& domain,
                    const FormValues& values) override {
    return Trace(settings::Set(c, kSdbPluginRoot, domain, values));
  }

  Error DelSettings(const Context& c, const std::string& domain) override {
    return Trace(settings::Del(c, kSdbPluginRoot, domain));
  }

  Result<std::any> Web(const Context& c, const std::string& domain, const std::string& action,
                       const FormValues& params) override {
    // Web calls are refused for domains the plugin does not serve.
    auto served = Served(c, domain);
    if (!served) return Err(served.error());
    std::shared_ptr<helpers::maildirexport::Exporter> exporter;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock so that a concurrent Init or pass end cannot change it during the
      // call. After a pass end it may be null.
      exporter = exporter_;
    }
    auto r = web::Web(c, pools(), std::move(exporter), kSdbPluginRoot, domain, action, params);
    if (!r) return Err(r.error());
    return r;
  }

  Result<std::any> Do(const Context& c, std::string_view action, DoArgs args) override {
    auto p = pools();
    // Unknown action names fail with ErrDoActionNotFound before anything reaches the actions
    // module.
    if (!actions::ActionMap().contains(action))
      return commerr::Unexpected(osteltypes::ErrDoActionNotFound);
    auto r = actions::Do(c, action, std::move(args), kSdbPluginRoot, std::move(p));
    if (!r) return Err(r.error());
    return r;
  }

  Result<std::shared_ptr<osteltypes::ImapFolder>> GetInbox(const Context& c,
                                                           const std::string& domain,
                                                           const std::string& localPart) override {
    auto f = boxes::GetInbox(c, pools(), kSdbPluginRoot, domain, localPart);
    if (!f) return Err(f.error());
    return f;
  }

  Result<int64_t> GetDefaultQuota(const Context& c, const std::string& domain) override {
    return ServedInt(c, domain, "DefaultUserQuota");
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context& c, const std::string& domain) override {
    return ServedInt(c, domain, "TrashAdditionalQuota");
  }

  Result<std::optional<SmartHost>> GetSmartHost(const Context& c,
                                                const std::string& domain) override {
    auto served = Served(c, domain);
    if (!served) return Err(served.error());
    auto sh = settings::BuildSmartHost(c, kSdbPluginRoot, domain);
    if (!sh) return Err(sh.error());
    return sh;
  }

  Result<uint64_t> GetMboxCount(const Context& c, const std::string& domain) override {
    auto p = pools();
    // With no pool, which is the case before any Init, the count fails with ErrRegistryClosed.
    if (!p) return Err(pool::ErrRegistryClosed);
    auto n = sql::MboxCount(c, *p, domain);
    if (!n) return Err(n.error());
    return n;
  }

 private:
  // Returns a copy so that callers keep the pool alive even if Init swaps it meanwhile.
  std::shared_ptr<pool::Pool> pools() {
    std::lock_guard lk(mu_);
    return pools_;
  }

  Result<bool> Served(const Context& c, const std::string& domain) {
    auto db = settings::Db(c);
    if (!db) return Err(db.error());
    // A domain is served only when it is listed under "<plugin root>|mailDomains" in the settings
    // database.
    if (!(*db)->StrListContains(c, fmt::format("{}|mailDomains", kSdbPluginRoot), domain))
      return Err(ErrUnknownDomain);
    return true;
  }

  Result<int64_t> ServedInt(const Context& c, const std::string& domain, const char* key) {
    auto served = Served(c, domain);
    if (!served) return Err(served.error());
    auto db = settings::Db(c);
    if (!db) return Err(db.error());
    // The integer is read only after the domain check, from the per-domain key under the plugin
    // root.
    auto v = (*db)->GetInt(c, settings::Key(kSdbPluginRoot, domain, key));
    if (!v) return Err(v.error());
    return v;
  }

  std::mutex mu_;
  std::shared_ptr<pool::Pool> pools_;
  std::shared_ptr<helpers::maildirexport::Exporter> exporter_;
  ctx::CancelRegistration passEnd_;
};

}  // namespace

std::shared_ptr<osteltypes::MailstoragePlugin> New() { return std::make_shared<PgStorage>(); }

}  // namespace plugins::modules::mailstorage::pgsql2::plugin
