// The JSON user database plugin (type 1, "jsonFileUserDB"): users, groups and redirects
// of any number of sources, each in one JSON file in the source's directory. The object
// holds no state of its own; every operation reads the source's settings and finds its
// file through the shared per-file cache of udb.
#pragma once

#include <memory>

#include "libs/osteltypes/plugin.h"

namespace plugins::modules::userdb::jsonfile {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::DoArgs;
using osteltypes::FormValues;
using osteltypes::GALObjectInfo;
using osteltypes::SettingsDescriptor;

// "no such sourceID": DelSettings of a source the plugin does not serve; returned untraced,
// callers compare against it.
extern const commerr::Error ErrNoSuchSourceID;

class JsonUserDB final : public osteltypes::UserDBPlugin {
 public:
  JsonUserDB();

  // --- Plugin ---
  Error DelSettings(const Context& c, const std::string& source_id) override;
  Result<std::any> Do(const Context& c, std::string_view action, DoArgs args) override;
  Result<std::string> GetDesc(const Context& c) override;
  Result<SettingsDescriptor> GetEmptySettings(const Context& c) override;
  Result<std::string> GetName(const Context& c) override;
  Result<int> GetPType(const Context& c) override;
  Result<SettingsDescriptor> GetSettings(const Context& c, const std::string& source_id) override;
  Result<std::string> GetVersion(const Context& c) override;
  bool Init(const Context& c) override;
  bool IsShared(const Context& c) override;
  Error SetSettings(const Context& c, const std::string& source_id,
                    const FormValues& options) override;
  // Loads the source for update (its write lock held until the page is done) and runs the
  // page of the page table; the value is a plaztk::tk::Result.
  Result<std::any> Web(const Context& c, const std::string& source_id, const std::string& action,
                       const FormValues& params) override;
  bool WebExists(const Context& c) override;

  // --- UserDBPlugin: users by primary address only, except ExpandAlias ---
  Result<bool> Auth(const Context& c, const std::string& source_id, const std::string& username,
                    const std::string& password, bool master) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& c, const std::string& source_id,
                                               const std::string& alias) override;
  // Groups, then users, then redirects, each in file order.
  Result<std::vector<GALObjectInfo>> GetGALAllObjectsInfos(const Context& c,
                                                           const std::string& source_id) override;
  // The user, else the group, else the redirect with that primary address; the error
  // "no user with this email" when none.
  Result<std::optional<GALObjectInfo>> GetGALObjectInfo(const Context& c,
                                                        const std::string& source_id,
                                                        const std::string& email) override;
  // The stored address; empty without error when no user has it.
  Result<std::string> NormalEmail(const Context& c, const std::string& source_id,
                                  const std::string& email) override;
  // The stored address; "no user with this email" when none.
  Result<std::string> UserByEmail(const Context& c, const std::string& source_id,
                                  const std::string& email) override;
  // -1 without error when no user has the address.
  Result<int64_t> UserQuotaMB(const Context& c, const std::string& source_id,
                              const std::string& email) override;

 private:
  const std::string sdbPluginRoot;
};

// The plugin object of the static registry.
std::shared_ptr<osteltypes::UserDBPlugin> New();

}  // namespace plugins::modules::userdb::jsonfile
