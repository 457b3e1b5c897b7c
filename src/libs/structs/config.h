// The configuration record of the control protocol: what the control service sends and the
// control tool prints. Member names and order are part of the protocol (JSON keys, YAML keys).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"

namespace structs {

// The general settings, each named as the settings key it is read from.
struct GeneralSettings {
  std::string ServerName;
  std::string SMTPListenIP;
  int64_t SMTPListenPort = 0;
  int64_t SMTPSListenPort = 0;
  std::vector<int64_t> SMTPRetryStrategy;
  int64_t SMTPMaxClients = 0;
  int64_t QueueConcurrentJobs = 0;
  bool LMTPDelivery = false;
  std::string LMTPHost;
  int64_t LMTPPort = 0;
  std::string IMAPListenIP;
  int64_t IMAPListenPort = 0;
  int64_t IMAPSListenPort = 0;
  int64_t IMAPMaxClients = 0;
  std::string IMAPPathSep;
  std::string WebInboxCn;
  int64_t MsgSizeLimit = 0;
  bool MilterScan = false;
  std::string MilterHostPort;
  int64_t MilterNetTimeout = 0;
  std::string LocalhostIP;
  std::vector<std::string> FullallowedHosts;
  bool AllowEmptySenderForFullallowedHosts = false;
  std::string Vardir;
  std::string SslCert;
  std::string SslKey;
  std::string RemoteTLSMinVer;
  std::string MasterUserSep;
  int64_t GreylistRecordLifetimeHours = 0;
  int64_t WhitelistRecordLifetimeHours = 0;
  int64_t CleanExpiredGreyrecordsIntervalSec = 0;
  int64_t DnsblListedAtThreshold = 0;
  std::vector<std::string> GreylistSkipDomains;
  bool BlockSpfFailedSenders = false;
  bool AllowSPFNoneOrNeutral = false;
  bool AuthNeedTLS = false;
  bool AuthSecurity = false;
  int64_t MaxFailedAuthAttempts = 0;
  int64_t FailedAuthLookupMinutes = 0;
  int64_t BanTimeMinutes = 0;
  std::vector<std::string> FailedAuthWhitelist;
  bool CheckGreylist = false;
  bool CheckWhitelist = false;
  bool CheckDnsbl = false;
  bool LogConnOpenClose = false;
  bool SmtpAcl = false;
  bool AllowNotifyExternalUsers = false;
  int64_t RetryBeforeNotify = 0;
  bool MigrationMode = false;
};

// Calls f(name, member) for every member of GeneralSettings, in order. G is GeneralSettings,
// const or not.
template <class G, class F>
void ForEachGeneralSetting(G& g, F&& f) {
  f("ServerName", g.ServerName);
  f("SMTPListenIP", g.SMTPListenIP);
  f("SMTPListenPort", g.SMTPListenPort);
  f("SMTPSListenPort", g.SMTPSListenPort);
  f("SMTPRetryStrategy", g.SMTPRetryStrategy);
  f("SMTPMaxClients", g.SMTPMaxClients);
  f("QueueConcurrentJobs", g.QueueConcurrentJobs);
  f("LMTPDelivery", g.LMTPDelivery);
  f("LMTPHost", g.LMTPHost);
  f("LMTPPort", g.LMTPPort);
  f("IMAPListenIP", g.IMAPListenIP);
  f("IMAPListenPort", g.IMAPListenPort);
  f("IMAPSListenPort", g.IMAPSListenPort);
  f("IMAPMaxClients", g.IMAPMaxClients);
  f("IMAPPathSep", g.IMAPPathSep);
  f("WebInboxCn", g.WebInboxCn);
  f("MsgSizeLimit", g.MsgSizeLimit);
  f("MilterScan", g.MilterScan);
  f("MilterHostPort", g.MilterHostPort);
  f("MilterNetTimeout", g.MilterNetTimeout);
  f("LocalhostIP", g.LocalhostIP);
  f("FullallowedHosts", g.FullallowedHosts);
  f("AllowEmptySenderForFullallowedHosts", g.AllowEmptySenderForFullallowedHosts);
  f("Vardir", g.Vardir);
  f("SslCert", g.SslCert);
  f("SslKey", g.SslKey);
  f("RemoteTLSMinVer", g.RemoteTLSMinVer);
  f("MasterUserSep", g.MasterUserSep);
  f("GreylistRecordLifetimeHours", g.GreylistRecordLifetimeHours);
  f("WhitelistRecordLifetimeHours", g.WhitelistRecordLifetimeHours);
  f("CleanExpiredGreyrecordsIntervalSec", g.CleanExpiredGreyrecordsIntervalSec);
  f("DnsblListedAtThreshold", g.DnsblListedAtThreshold);
  f("GreylistSkipDomains", g.GreylistSkipDomains);
  f("BlockSpfFailedSenders", g.BlockSpfFailedSenders);
  f("AllowSPFNoneOrNeutral", g.AllowSPFNoneOrNeutral);
  f("AuthNeedTLS", g.AuthNeedTLS);
  f("AuthSecurity", g.AuthSecurity);
  f("MaxFailedAuthAttempts", g.MaxFailedAuthAttempts);
  f("FailedAuthLookupMinutes", g.FailedAuthLookupMinutes);
  f("BanTimeMinutes", g.BanTimeMinutes);
  f("FailedAuthWhitelist", g.FailedAuthWhitelist);
  f("CheckGreylist", g.CheckGreylist);
  f("CheckWhitelist", g.CheckWhitelist);
  f("CheckDnsbl", g.CheckDnsbl);
  f("LogConnOpenClose", g.LogConnOpenClose);
  f("SmtpAcl", g.SmtpAcl);
  f("AllowNotifyExternalUsers", g.AllowNotifyExternalUsers);
  f("RetryBeforeNotify", g.RetryBeforeNotify);
  f("MigrationMode", g.MigrationMode);
}

// One plugin's part of the record. Config is the plugin's own configuration record as JSON
// (null when it has none).
struct PluginConfig {
  std::string Name;
  std::string PluginName;  // left out when empty
  std::string Description;
  std::string MailDomain;  // left out when empty
  nlohmann::ordered_json Config;
};

struct Config {
  std::string ServerVersion;
  GeneralSettings General;
  std::optional<PluginConfig> SettingsDb;
  // Absent (null) when there is none.
  std::optional<std::vector<PluginConfig>> MailStorages;
  std::optional<std::vector<PluginConfig>> UserDatabases;
  std::optional<PluginConfig> SMTPQueue;
};

// The record as JSON, members in their order.
nlohmann::ordered_json ToJson(const Config& c);

// "invalid configuration record": JSON of another shape than the record's.
extern const commerr::Error ErrInvalidRecord;
// Reads the record from JSON: members the record lacks are ignored, missing ones (and null
// ones) stay empty; a member of the wrong type fails.
commerr::Result<Config> FromJson(const nlohmann::ordered_json& j);

}  // namespace structs
