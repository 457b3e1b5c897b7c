// The settings of the domains the Maildir storage serves, read from the settings database
// under the plugin root: folder names, quotas, the smart host, the mailbox path pattern.
// Every operation reads afresh, so a saved setting counts at its next use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;

inline constexpr const char* kPluginName = "maildirStorage";
// "plugins|2|maildirStorage".
const std::string& sdbPluginRoot();

// "unknown domain": a domain the plugin does not serve.
extern const Error ErrUnknownDomain;

// The five special-use roles, in the order their names are read.
inline constexpr const char* kDefDirKeys[] = {"Archive", "Drafts", "Junk", "Sent", "Trash"};

struct MaildirParams {
  std::map<std::string, std::string> IMAPDefaultFolders;
  std::string MailDirRoot;
  std::string MaildirInboxPath;
  std::optional<osteltypes::SmartHost> SmartHost;
  int64_t DefaultUserQuota = 0;
  int64_t TrashAdditionalQuota = 0;
  int64_t QuotaNotifyThreshold = 0;
};

// "<root>|<domain>|<name>".
std::string DomainKey(const std::string& root, const std::string& domain, std::string_view name);
// The settings database of the context's pass.
osteltypes::SettingsDbPlugin& SettingsDb(const ctx::Context& c);
// Whether the domain, exactly as given, is in "<root>|mailDomains".
Result<bool> IsServed(const ctx::Context& c, const std::string& root, const std::string& domain);

// Role to configured folder name (plain text); no served-domain test.
Result<std::map<std::string, std::string>> GetDefDirs(const ctx::Context& c,
                                                      const std::string& root,
                                                      const std::string& domain);
// The domain's record; "unknown domain" when it is not served.
Result<MaildirParams> GetSettings(const ctx::Context& c, const std::string& root,
                                  const std::string& domain);
// The smart host, or none when no host is stored.
Result<std::optional<osteltypes::SmartHost>> BuildSmartHost(const ctx::Context& c,
                                                            const std::string& root,
                                                            const std::string& domain);
// MailDirRoot joined with the domain's MaildirInboxPath filled with the domain and the
// local part. The domain and the local part must each be one safe path element
// (ErrUnsafeName otherwise).
Result<std::string> InboxPath(const ctx::Context& c, const std::string& root,
                              const std::string& domain, const std::string& local_part);

// The rules file at path, created holding "[]" when missing; "null" reads as no rules.
Result<std::vector<osteltypes::RuleStruct>> ReadRulesFile(const std::string& path);
// Makes the rules file at path holding "[]" when there is none; a reader never sees it
// half made.
Error EnsureRulesFile(const std::string& path);
// Replaces the file, atomically, with the rules as JSON indented by one tab per level.
Error WriteRulesFile(const std::string& path, const std::vector<osteltypes::RuleStruct>& rules);

}  // namespace plugins::modules::mailstorage::maildir
