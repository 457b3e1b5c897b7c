/*
 * Tests the whole settings tree: the key and context values of every leaf, reads through a plugin
 * attached after the tree is built, and the clamping in MsgSizeLimitBytes. They also test the
 * per-transaction read cache in SettingsReads. A SQLite plugin in a temporary directory and an
 * in-memory database are both used; the in-memory one counts calls per method name and can be made
 * to fail reads.
 */
#include "libs/ostelsettings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/settings_reads.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace ostelsettings {
namespace {

namespace fs = std::filesystem;

// Needs no database: only each leaf's Name and bound context values are compared, for every leaf
// of every section.
TEST(Settings, EveryLeafIsBoundToItsKey) {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  Settings s(cv);
  struct Case {
    // Held as a reference to the common Leaf base so leaves of all five types fit in one table.
    const base::Leaf& leaf;
    const char* key;
  } cases[] = {
      {s.Srv->ServerName, "ServerName"},
      {s.Srv->MsgSizeLimit, "MsgSizeLimit"},
      {s.Srv->VarDir, "Vardir"},
      {s.Srv->LocalhostIP, "LocalhostIP"},
      {s.Srv->MigrationMode, "MigrationMode"},
      {s.Auth->MasterUserSep, "MasterUserSep"},
      {s.Auth->NeedTLS, "AuthNeedTLS"},
      {s.Auth->Security.Enable, "AuthSecurity"},
      {s.Auth->Security.MaxFailedAuthAttempts, "MaxFailedAuthAttempts"},
      {s.Auth->Security.FailedAuthLookupMinutes, "FailedAuthLookupMinutes"},
      {s.Auth->Security.BanTimeMinutes, "BanTimeMinutes"},
      {s.Auth->Security.FailedAuthWhitelist, "FailedAuthWhitelist"},
      {s.SMTP->ListenIP, "SMTPListenIP"},
      {s.SMTP->PlainListenPort, "SMTPListenPort"},
      {s.SMTP->SslListenPort, "SMTPSListenPort"},
      {s.SMTP->MaxClients, "SMTPMaxClients"},
      {s.SMTP->Access.BlackWhiteLists, "SmtpAcl"},
      {s.SMTP->Access.FullAllowedHosts, "FullallowedHosts"},
      {s.SMTP->Access.AllowEmptySenderForFullAllowedHosts, "AllowEmptySenderForFullallowedHosts"},
      {s.SMTP->GreyList.Enable, "CheckGreylist"},
      {s.SMTP->GreyList.RecordLifetimeHours, "GreylistRecordLifetimeHours"},
      {s.SMTP->GreyList.WhitelistRecordLifetimeHours, "WhitelistRecordLifetimeHours"},
      {s.SMTP->GreyList.CleanExpiredGreyRecordsIntervalSec, "CleanExpiredGreyrecordsIntervalSec"},
      {s.SMTP->GreyList.SkipDomains, "GreylistSkipDomains"},
      {s.SMTP->DNSBL.Enable, "CheckDnsbl"},
      {s.SMTP->DNSBL.ListedAtThreshold, "DnsblListedAtThreshold"},
      {s.SMTP->SPF.BlockSpfFailedSenders, "BlockSpfFailedSenders"},
      {s.SMTP->SPF.AllowSPFNoneOrNeutral, "AllowSPFNoneOrNeutral"},
      {s.Queue->ConcurrentJobs, "QueueConcurrentJobs"},
      {s.Queue->JobTtlMinutes, "QueueJobTtlMinutes"},
      {s.Queue->RetryStrategy, "SMTPRetryStrategy"},
      {s.Queue->SendMessages.RemoteTLSMinVer, "RemoteTLSMinVer"},
      {s.Queue->SendMessages.AllowPlainTransferForDomains, "SmtpAllowPlainForDomains"},
      {s.Queue->SendMessages.TimeoutSec, "QueueSendTimeoutSec"},
      {s.LMTP->Delivery, "LMTPDelivery"},
      {s.LMTP->Host, "LMTPHost"},
      {s.LMTP->Port, "LMTPPort"},
      {s.IMAP->ListenIP, "IMAPListenIP"},
      {s.IMAP->PlainListenPort, "IMAPListenPort"},
      {s.IMAP->SslListenPort, "IMAPSListenPort"},
      {s.IMAP->MaxClients, "IMAPMaxClients"},
      {s.IMAP->PathSep, "IMAPPathSep"},
      {s.Web->InboxCn, "WebInboxCn"},
      {s.HTTP->PlainPort, "DAVPortHTTP"},
      {s.HTTP->SslPort, "DAVPortHTTPS"},
      {s.SpamAV->MilterScan, "MilterScan"},
      {s.SpamAV->MilterHostPort, "MilterHostPort"},
      {s.SpamAV->MilterNetTimeout, "MilterNetTimeout"},
      {s.SpamAV->SpamScoreMimeHeader, "SpamScoreMimeHeader"},
      {s.TransportEnc->SslCert, "SslCert"},
      {s.TransportEnc->SslKey, "SslKey"},
      {s.System->UserDBProviders, "UserDBProviders"},
      {s.System->MailStorages, "MailStorages"},
      {s.System->SmtpQueue, "SmtpQueue"},
      {s.Log->ConnOpenClose, "LogConnOpenClose"},
      {s.Reports->AllowNotifyExternalUsers, "AllowNotifyExternalUsers"},
      {s.Reports->RetryBeforeNotify, "RetryBeforeNotify"},
      {s.Cals->ShowFromNWeeks, "ShowFromNWeeks"},
      {s.Cals->ShowToNWeeks, "ShowToNWeeks"},
      {s.Cals->AllowFreebusy, "AllowFreebusy"},
      {s.Cals->SenderLP, "CalSenderLP"},
      {s.AddressRules->Rules, "AddressRules"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.leaf.Name, c.key);
    // Locking the leaf's reference must give back the very struct the tree was built over.
    EXPECT_EQ(c.leaf.CV.lock(), cv) << c.key;
  }
}

// The tree is built while cv->Settings is still unset; each leaf call reads cv->Settings anew, so
// the plugin assigned later is used.
TEST(Settings, TreeBuiltBeforeOpenReadsThroughLaterPlugin) {
  std::string tmpl = (fs::temp_directory_path() / "settings_tree_XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  auto c0 = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  auto tree = New(c0);
  // Stores the tree in the context; GetCtxParams must return the same pointer.
  auto c = ctx_funcs::SetCtxParams(c0, tree);
  EXPECT_EQ(ctx_funcs::GetCtxParams(c), tree);
  // Get returns an error result before any plugin is assigned.
  EXPECT_FALSE(tree->Srv->ServerName.Get(c));  // no settings database yet

  auto db = plugins::modules::settingsdb::sqlite::New();
  ASSERT_FALSE(db->Open(c, {{"DatabaseDir", dir}}));
  cv->Settings = db;
  ASSERT_FALSE(db->SetInt(c, "SMTPListenPort", 2525));
  EXPECT_EQ(*ctx_funcs::GetCtxParams(c)->SMTP->PlainListenPort.Get(c), 2525);
  // Nothing is cached: a write elsewhere is seen by the next read.
  ASSERT_FALSE(db->SetInt(c, "SMTPListenPort", 25));
  EXPECT_EQ(tree->SMTP->PlainListenPort.MustGet(c), 25);
  ASSERT_FALSE(db->Close(c));
  fs::remove_all(dir);
}

// Stored MiB are turned into bytes: 30 gives 31457280; negative values give 0; anything above
// kMaxMsgSizeLimitMiB is clamped to the largest allowed byte count.
TEST(Settings, MsgSizeLimitBytesIsBounded) {
  auto db = std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Settings = db;
  auto c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  Settings s(cv);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t largest = srv::kMaxMsgSizeLimitMiB * 1048576;
  struct Case {
    int64_t stored, want;
  } cases[] = {
      {30, 30 * 1048576},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {srv::kMaxMsgSizeLimitMiB, largest},
      {srv::kMaxMsgSizeLimitMiB + 1, largest},
      {int64_t{1} << 44, largest},  // 2^64 bytes: would wrap to 0
      {kMax, largest},
  };
  for (const auto& tc : cases) {
    db->Put("MsgSizeLimit", tc.stored);
    auto got = s.Srv->MsgSizeLimitBytes(c);
    ASSERT_TRUE(got) << tc.stored;
    EXPECT_EQ(*got, tc.want) << tc.stored;
  }
  // A failed read yields an error result, not a clamped or zero value.
  db->FailReads(true);
  EXPECT_FALSE(s.Srv->MsgSizeLimitBytes(c));
}

// A transaction's view: each setting is read from the database once, what the transaction
// writes or removes through it is read back, and a value saved elsewhere (the console, the
// other node) is read by the next view; without a view every read reaches the database.
TEST(Settings, AViewReadsEachSettingOnceAndItsOwnWrites) {
  // Counts calls per method name, so the tests can see how often a read reaches the database.
  auto db = std::make_shared<testing::MemorySettingsDb>();
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Settings = db;
  Settings s(cv);
  const ctx::Context c = ctx::Background();
  // Each call attaches a fresh SettingsReads to c; a new view starts empty and so sees current
  // values.
  auto view = [&] {
    return osteltypes::SettingsReads::Within(c, std::make_shared<osteltypes::SettingsReads>());
  };
  db->Put("ServerName", std::string("a.test"));
  ctx::Context v = view();
  EXPECT_EQ(*s.Srv->ServerName.Get(v), "a.test");
  EXPECT_EQ(*s.Srv->ServerName.Get(v), "a.test");
  // Two reads through one view cost a single GetString.
  EXPECT_EQ(db->Calls("GetString"), 1);
  db->Put("ServerName", std::string("b.test"));
  EXPECT_EQ(*s.Srv->ServerName.Get(v), "a.test");
  EXPECT_EQ(*s.Srv->ServerName.Get(c), "b.test");
  EXPECT_EQ(*s.Srv->ServerName.Get(view()), "b.test");
  // 1 from the first view, 1 from the plain context, which has no view, and 1 from the fresh view
  // gives 3.
  EXPECT_EQ(db->Calls("GetString"), 3);

  const auto& hosts = s.SMTP->Access.FullAllowedHosts;
  const auto& tls = s.Auth->NeedTLS;
  using Hosts = std::vector<std::string>;
  struct Case {
    const char* write;
    std::function<commerr::Error(const ctx::Context&)> run;
    Hosts hosts;
    bool tls;
  } cases[] = {
      {"append", [&](auto& x) { return hosts.Append(x, "192.0.2.1"); }, {"192.0.2.1"}, false},
      {"set", [&](auto& x) { return hosts.Set(x, {"192.0.2.2"}); }, {"192.0.2.2"}, false},
      {"exclude", [&](auto& x) { return hosts.Exclude(x, "192.0.2.2"); }, {}, false},
      {"set bool", [&](auto& x) { return tls.Set(x, true); }, {}, true},
      {"delete", [&](auto& x) { return tls.Del(x); }, {}, false},
  };
  v = view();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.write);
    (void)hosts.Get(v), (void)tls.Get(v);  // kept by the view before the write
    ASSERT_FALSE(tc.run(v));
    EXPECT_EQ(*hosts.Get(v), tc.hosts);
    EXPECT_EQ(*tls.Get(v), tc.tls);
  }
  // A membership test is kept too, and forgotten by a write of its key.
  int before = db->Calls("StrListContains");
  EXPECT_FALSE(hosts.Contains(v, "192.0.2.1"));
  EXPECT_FALSE(hosts.Contains(v, "192.0.2.1"));
  EXPECT_EQ(db->Calls("StrListContains"), before + 1);
  ASSERT_FALSE(hosts.Append(v, "192.0.2.1"));
  EXPECT_TRUE(hosts.Contains(v, "192.0.2.1"));
  EXPECT_EQ(db->Calls("StrListContains"), before + 2);
}

// Without context values New throws instead of building a tree bound to nothing.
TEST(Settings, NewNeedsContextValues) { EXPECT_THROW(New(ctx::Background()), commerr::Panic); }

}  // namespace
}  // namespace ostelsettings
