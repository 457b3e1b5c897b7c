#include "plugins/modules/mailstorage/pgsql2/subscription/subscription.h"

#include <algorithm>
#include <set>

#include "libs/helpers/imap_utf7.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::subscription {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;

namespace {

class Subscription final : public osteltypes::ImapSubscription {
 public:
  Subscription(std::shared_ptr<pool::Pool> pools, std::string root, std::string domain,
               std::string prefix, std::string email)
      : pools_(std::move(pools)),
        sdbPluginRoot_(std::move(root)),
        domain_(std::move(domain)),
        prefix_(std::move(prefix)),
        email_(std::move(email)) {}

  Error Close(const ctx::Context&) override {
    pools_.reset();
    return {};
  }

  Error Subscribe(const ctx::Context& c, const std::string& name) override {
    if (!pools_) return Trace(pool::ErrRegistryClosed);
    return Trace(sql::Subscribe(c, *pools_, domain_, prefix_, name));
  }

  Error Unsubscribe(const ctx::Context& c, const std::string& name) override {
    if (!pools_) return Trace(pool::ErrRegistryClosed);
    return Trace(sql::Unsubscribe(c, *pools_, domain_, prefix_, name));
  }

  Result<std::vector<std::string>> Subscribed(const ctx::Context& c) override {
    if (!pools_) return Err(pool::ErrRegistryClosed);
    auto own = sql::Subscribed(c, *pools_, domain_, prefix_);
    if (!own) return Err(own.error());
    auto shared = shared_folders::List(c, *pools_, sdbPluginRoot_, domain_, email_);
    if (!shared) return Err(shared.error());
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto* list : {&*own, &*shared})
      for (auto& n : *list)
        if (seen.insert(n).second) out.push_back(std::move(n));
    auto root = tools::GetUtf7SharedRoot(c, sdbPluginRoot_, domain_);
    if (!root) return Err(root.error());
    if (auto it = std::find(out.begin(), out.end(), *root); it != out.end()) out.erase(it);
    return out;
  }

 private:
  std::shared_ptr<pool::Pool> pools_;
  const std::string sdbPluginRoot_, domain_, prefix_, email_;
};

}  // namespace

Result<std::shared_ptr<osteltypes::ImapSubscription>> NewSubscription(
    const ctx::Context& c, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, const std::string& email, std::shared_ptr<pool::Pool> pools) {
  if (!pools) return Err(pool::ErrRegistryClosed);
  auto s = std::make_shared<Subscription>(pools, sdbPluginRoot, domain, prefix, email);
  auto have = sql::Subscribed(c, *pools, domain, prefix);
  if (!have) return Err(have.error());
  auto add = [&](const std::string& name) -> Error {
    if (std::find(have->begin(), have->end(), name) != have->end()) return {};
    return Trace(sql::Subscribe(c, *pools, domain, prefix, name));
  };
  if (Error err = add("INBOX")) return Err(err);
  auto dirs = tools::GetDefDirs(c, sdbPluginRoot, domain);
  if (!dirs) return Err(dirs.error());
  for (const auto& [role, name] : *dirs)
    if (!name.empty())
      if (Error err = add(helpers::ToImap4Utf7(name))) return Err(err);
  return std::shared_ptr<osteltypes::ImapSubscription>(std::move(s));
}

}  // namespace plugins::modules::mailstorage::pgsql2::subscription
