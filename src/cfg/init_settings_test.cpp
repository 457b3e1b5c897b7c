/*
 * Tests the settings defaults against an in-memory settings database that every pass of a test
 * shares. Pass builds a fresh context over the same database, as a new server pass would. The
 * database logs written keys in order, so tests compare that log with kDefaultKeys and read values
 * back by type. Other cases cover later passes, an emptied ServerName, failed reads and writes,
 * and certificate paths derived from the data directory.
 */
#include "cfg/init_settings.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"

namespace cfg {
namespace {

using ostelsettings::testing::MemorySettingsDb;

// The keys InitSettings writes, in the order it must write them.
const std::vector<std::string> kDefaultKeys = {
    "ServerName",
    "MsgSizeLimit",
    "MigrationMode",
    "LocalhostIP",
    "Vardir",
    "SMTPListenIP",
    "SMTPListenPort",
    "SMTPSListenPort",
    "SMTPMaxClients",
    "FullallowedHosts",
    "AllowEmptySenderForFullallowedHosts",
    "SmtpAcl",
    "CheckGreylist",
    "GreylistRecordLifetimeHours",
    "WhitelistRecordLifetimeHours",
    "CleanExpiredGreyrecordsIntervalSec",
    "GreylistSkipDomains",
    "CheckDnsbl",
    "DnsblListedAtThreshold",
    "BlockSpfFailedSenders",
    "AllowSPFNoneOrNeutral",
    "QueueConcurrentJobs",
    "QueueJobTtlMinutes",
    "SMTPRetryStrategy",
    "RemoteTLSMinVer",
    "QueueSendTimeoutSec",
    "LMTPDelivery",
    "LMTPHost",
    "LMTPPort",
    "IMAPListenIP",
    "IMAPListenPort",
    "IMAPSListenPort",
    "IMAPMaxClients",
    "IMAPPathSep",
    "WebInboxCn",
    "MilterScan",
    "MilterHostPort",
    "MilterNetTimeout",
    "SslCert",
    "SslKey",
    "MasterUserSep",
    "AuthNeedTLS",
    "AuthSecurity",
    "MaxFailedAuthAttempts",
    "FailedAuthLookupMinutes",
    "BanTimeMinutes",
    "FailedAuthWhitelist",
    "UserDBProviders",
    "MailStorages",
    "SmtpQueue",
    "LogConnOpenClose",
    "AllowNotifyExternalUsers",
    "RetryBeforeNotify",
    "DAVPortHTTP",
    "DAVPortHTTPS",
    "ShowFromNWeeks",
    "ShowToNWeeks",
    "AllowFreebusy",
    "CalSenderLP",
};

// db_ outlives each Pass, so state written in one pass is seen by the next.
class InitSettingsTest : public ::testing::Test {
 protected:
  // A new pass over the same database, as the server makes one per pass.
  ctx::Context Pass(const std::string& data_dir = "/srv/mail/data") {
    // The context values carry the data directory and the database; the settings tree is then
    // built over that context.
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->DataDir = data_dir;
    cv->Settings = db_;
    auto c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    return ctx_funcs::SetCtxParams(c, ostelsettings::New(c));
  }
  std::shared_ptr<MemorySettingsDb> db_ = std::make_shared<MemorySettingsDb>();
};

// Beyond the write order, every default is read back with its type. Keys that have no default must
// stay absent.
TEST_F(InitSettingsTest, FirstStartWritesEveryDefaultInOrder) {
  auto c = Pass();
  ASSERT_FALSE(InitSettingsIfFirstStart(c));
  EXPECT_EQ(db_->Written(), kDefaultKeys);

  struct Case {
    const char* key;
    std::string want;
  } strings[] = {
      {"ServerName", kDefaultServerName},
      {"LocalhostIP", "127.0.0.1"},
      {"Vardir", "/srv/mail/data"},
      {"SMTPListenIP", "0.0.0.0"},
      {"RemoteTLSMinVer", "1.2"},
      {"LMTPHost", "127.0.0.1"},
      {"IMAPPathSep", "."},
      {"WebInboxCn", "Входящие"},
      {"MilterHostPort", ""},
      {"SslCert", "/srv/mail/certs/cert.pem"},
      {"SslKey", "/srv/mail/certs/key.pem"},
      {"MasterUserSep", "*"},
      {"SmtpQueue", ""},
      {"CalSenderLP", "calendars"},
  };
  for (const auto& s : strings) EXPECT_EQ(*db_->GetString(c, s.key), s.want) << s.key;
  struct IntCase {
    const char* key;
    int64_t want;
  } ints[] = {
      {"MsgSizeLimit", 30},
      {"SMTPListenPort", 25},
      {"SMTPSListenPort", 465},
      {"SMTPMaxClients", 100},
      {"GreylistRecordLifetimeHours", 24},
      {"WhitelistRecordLifetimeHours", 720},
      {"CleanExpiredGreyrecordsIntervalSec", 300},
      {"DnsblListedAtThreshold", 3},
      {"QueueConcurrentJobs", 4},
      {"QueueJobTtlMinutes", 15},
      {"QueueSendTimeoutSec", 120},
      {"LMTPPort", 24},
      {"IMAPListenPort", 143},
      {"IMAPSListenPort", 993},
      {"IMAPMaxClients", 1000},
      {"MilterNetTimeout", 300},
      {"MaxFailedAuthAttempts", 3},
      {"FailedAuthLookupMinutes", 60},
      {"BanTimeMinutes", 60},
      {"RetryBeforeNotify", 2},
      {"DAVPortHTTP", 8808},
      {"DAVPortHTTPS", 8809},
      {"ShowFromNWeeks", 2},
      {"ShowToNWeeks", 52},
  };
  for (const auto& i : ints) EXPECT_EQ(*db_->GetInt(c, i.key), i.want) << i.key;
  struct BoolCase {
    const char* key;
    bool want;
  } bools[] = {
      {"MigrationMode", false},
      {"AllowEmptySenderForFullallowedHosts", false},
      {"SmtpAcl", true},
      {"CheckGreylist", true},
      {"CheckDnsbl", true},
      {"BlockSpfFailedSenders", true},
      {"AllowSPFNoneOrNeutral", false},
      {"LMTPDelivery", false},
      {"MilterScan", false},
      {"AuthNeedTLS", false},
      {"AuthSecurity", true},
      {"LogConnOpenClose", false},
      {"AllowNotifyExternalUsers", false},
      {"AllowFreebusy", true},
  };
  for (const auto& b : bools) EXPECT_EQ(*db_->GetBool(c, b.key), b.want) << b.key;
  EXPECT_EQ(*db_->GetIntList(c, "SMTPRetryStrategy"),
            (std::vector<int64_t>{300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800}));
  using Strings = std::vector<std::string>;
  EXPECT_EQ(*db_->GetStringList(c, "FullallowedHosts"), (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(*db_->GetStringList(c, "FailedAuthWhitelist"), (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(db_->GetStringList(c, "GreylistSkipDomains")->size(), 2u);
  EXPECT_TRUE(db_->GetStringList(c, "UserDBProviders")->empty());
  EXPECT_TRUE(db_->GetStringList(c, "MailStorages")->empty());
  // Keys without a default are left alone.
  for (const char* key : {"SmtpAllowPlainForDomains", "SpamScoreMimeHeader", "AddressRules"})
    EXPECT_FALSE(db_->Has(key)) << key;
}

// Once ServerName is set, deleting another key triggers no rewrite: SMTPListenPort then reads 0,
// its type's zero value, not its default 25.
TEST_F(InitSettingsTest, LaterPassesWriteNothing) {
  ASSERT_FALSE(InitSettingsIfFirstStart(Pass()));
  db_->ClearWritten();
  auto c = Pass();
  ASSERT_FALSE(db_->Del(c, "SMTPListenPort"));
  db_->ClearWritten();
  ASSERT_FALSE(InitSettingsIfFirstStart(c));
  EXPECT_TRUE(db_->Written().empty());
  EXPECT_EQ(*db_->GetInt(c, "SMTPListenPort"), 0);
}

// Emptying ServerName makes the next pass write every default again. MaxFailedAuthAttempts goes
// back from 10 to 3, while a key with no default keeps its value.
TEST_F(InitSettingsTest, EmptyServerNameRewritesEveryDefault) {
  auto c = Pass();
  ASSERT_FALSE(InitSettingsIfFirstStart(c));
  ASSERT_FALSE(db_->SetString(c, "ServerName", ""));
  ASSERT_FALSE(db_->SetInt(c, "MaxFailedAuthAttempts", 10));
  ASSERT_FALSE(db_->SetString(c, "SpamScoreMimeHeader", "X-Spam-Score"));
  db_->ClearWritten();
  ASSERT_FALSE(InitSettingsIfFirstStart(Pass()));
  EXPECT_EQ(db_->Written(), kDefaultKeys);
  EXPECT_EQ(*db_->GetInt(c, "MaxFailedAuthAttempts"), 3);
  EXPECT_EQ(*db_->GetString(c, "SpamScoreMimeHeader"), "X-Spam-Score");
}

// A refused read surfaces as the error and nothing is written.
TEST_F(InitSettingsTest, FailedReadIsNoFirstStart) {
  db_->FailReads(true);
  commerr::Error err = InitSettingsIfFirstStart(Pass());
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::Is(err, MemorySettingsDb::ErrRefused));
  EXPECT_TRUE(db_->Written().empty());
}

// Four writes succeed and the fifth, Vardir, is refused. The error is traced and still matches
// ErrRefused. Because ServerName was written, the following pass with writes allowed again writes
// nothing.
TEST_F(InitSettingsTest, FailedWriteStopsTheSequence) {
  db_->FailWritesAfter(4);
  commerr::Error err = InitSettingsIfFirstStart(Pass());
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_TRUE(commerr::Is(err, MemorySettingsDb::ErrRefused));
  EXPECT_EQ(db_->Written(), (std::vector<std::string>{"ServerName", "MsgSizeLimit", "MigrationMode",
                                                      "LocalhostIP"}));
  EXPECT_FALSE(db_->Has("Vardir"));
  // ServerName now holds the placeholder, so the next pass writes nothing further.
  db_->FailWritesAfter(-1);
  db_->ClearWritten();
  ASSERT_FALSE(InitSettingsIfFirstStart(Pass()));
  EXPECT_TRUE(db_->Written().empty());
}

// Vardir keeps the data directory as given, while SslCert is its normalised sibling certs path.
TEST_F(InitSettingsTest, CertificatePathsFollowTheDataDirectory) {
  struct Case {
    std::string data_dir, cert;
  } cases[] = {
      {"/srv/mail/data", "/srv/mail/certs/cert.pem"},
      {"/srv/mail/data/", "/srv/mail/certs/cert.pem"},
      {"/opt/ostel/data", "/opt/ostel/certs/cert.pem"},
      {"data", "certs/cert.pem"},
      {"", "../certs/cert.pem"},
      {"/", "/certs/cert.pem"},
  };
  for (const auto& tc : cases) {
    auto c = Pass(tc.data_dir);
    ASSERT_FALSE(InitSettings(c));
    EXPECT_EQ(*db_->GetString(c, "SslCert"), tc.cert) << tc.data_dir;
    EXPECT_EQ(*db_->GetString(c, "Vardir"), tc.data_dir);
  }
}

}  // namespace
}  // namespace cfg
