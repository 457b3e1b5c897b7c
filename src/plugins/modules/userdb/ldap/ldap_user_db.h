// The LDAP user database (plugin type 1, "ldapUserDB"): users, groups, aliases and the
// global address list of LDAP directories, one source per user-database provider. Every
// answer is cached for the source's CacheTTL; a miss opens one bound connection for the
// call and closes it before returning. Directory failures reach the caller as errors and
// are never cached, so a caller can answer "try again later".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "libs/osteltypes/plugin.h"
#include "plugins/modules/userdb/ldap/cache/cache.h"

namespace plugins::modules::userdb::ldap {

using commerr::Error;
using commerr::Result;
using ctx::Context;

class LdapUserDB final : public osteltypes::UserDBPlugin {
 public:
  explicit LdapUserDB(cache::Clock now = cache::SteadyNow);

  // --- Plugin ---
  Error DelSettings(const Context& c, const std::string& source) override;
  Result<std::any> Do(const Context& c, std::string_view action, osteltypes::DoArgs args) override;
  Result<std::string> GetDesc(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context& c) override;
  Result<std::string> GetName(const Context& c) override;
  Result<int> GetPType(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context& c, const std::string& source) override;
  Result<std::string> GetVersion(const Context& c) override;
  bool Init(const Context& c) override;
  bool IsShared(const Context& c) override;
  Error SetSettings(const Context& c, const std::string& source,
                    const osteltypes::FormValues& values) override;
  Result<std::any> Web(const Context& c, const std::string& source, const std::string& action,
                       const osteltypes::FormValues& params) override;
  bool WebExists(const Context& c) override;

  // --- UserDBPlugin ---
  Result<bool> Auth(const Context& c, const std::string& source, const std::string& user,
                    const std::string& password, bool master) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& c, const std::string& source,
                                               const std::string& email) override;
  Result<std::vector<osteltypes::GALObjectInfo>> GetGALAllObjectsInfos(const Context& c,
                                                                       const std::string& source) override;
  Result<std::optional<osteltypes::GALObjectInfo>> GetGALObjectInfo(const Context& c,
                                                                    const std::string& source,
                                                                    const std::string& email) override;
  Result<std::string> NormalEmail(const Context& c, const std::string& source,
                                  const std::string& email) override;
  Result<std::string> UserByEmail(const Context& c, const std::string& source,
                                  const std::string& email) override;
  Result<int64_t> UserQuotaMB(const Context& c, const std::string& source,
                              const std::string& email) override;

  // The lifetime of the source's cached answers: its CacheTTL, at least 10 s; 10 s when it
  // cannot be read.
  std::chrono::seconds getCacheTTL(const Context& c, const std::string& source);
  // The caches of the current pass.
  std::shared_ptr<cache::Holder> Cache() const { return cache_.load(); }

 private:
  const cache::Clock now_;
  std::atomic<std::shared_ptr<cache::Holder>> cache_;
};

// The plugin object of the static registry.
std::shared_ptr<LdapUserDB> New();

}  // namespace plugins::modules::userdb::ldap
