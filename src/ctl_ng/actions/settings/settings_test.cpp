// The main settings page and update over an in-memory settings database: the stored values
// in the form, a failed read, and the update's write order up to a failure.
#include "ctl_ng/actions/settings/settings.h"

#include <gtest/gtest.h>

#include "ctl_ng/actions/dashboard/test_env.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::actions::settings {
namespace {

using dashboard::testing::ConsoleEnv;
using dashboard::testing::Html;
using dashboard::testing::IsServerError;
using plaztk::htmlprobe::Doc;

// The update's write order.
const std::vector<std::string> kOrder = {"ServerName",
                                         "FullallowedHosts",
                                         "AllowEmptySenderForFullallowedHosts",
                                         "SMTPListenIP",
                                         "SMTPListenPort",
                                         "SMTPSListenPort",
                                         "SMTPMaxClients",
                                         "QueueConcurrentJobs",
                                         "QueueJobTtlMinutes",
                                         "LMTPDelivery",
                                         "LMTPHost",
                                         "LMTPPort",
                                         "IMAPListenIP",
                                         "IMAPListenPort",
                                         "IMAPSListenPort",
                                         "IMAPMaxClients",
                                         "WebInboxCn",
                                         "MsgSizeLimit",
                                         "MilterScan",
                                         "MilterHostPort",
                                         "MilterNetTimeout",
                                         "SpamScoreMimeHeader",
                                         "Vardir",
                                         "SslCert",
                                         "SslKey",
                                         "RemoteTLSMinVer",
                                         "SmtpAllowPlainForDomains",
                                         "QueueSendTimeoutSec",
                                         "MasterUserSep",
                                         "GreylistSkipDomains",
                                         "GreylistRecordLifetimeHours",
                                         "WhitelistRecordLifetimeHours",
                                         "CleanExpiredGreyrecordsIntervalSec",
                                         "DnsblListedAtThreshold",
                                         "AuthNeedTLS",
                                         "AuthSecurity",
                                         "FailedAuthLookupMinutes",
                                         "BanTimeMinutes",
                                         "MaxFailedAuthAttempts",
                                         "FailedAuthWhitelist",
                                         "BlockSpfFailedSenders",
                                         "AllowSPFNoneOrNeutral",
                                         "CheckGreylist",
                                         "SmtpAcl",
                                         "CheckDnsbl",
                                         "LogConnOpenClose",
                                         "DAVPortHTTP",
                                         "DAVPortHTTPS",
                                         "AllowNotifyExternalUsers",
                                         "RetryBeforeNotify",
                                         "MigrationMode"};

// The form as a page shows it.
Params FormIn(const std::string& html) {
  Doc d(html);
  Params form;
  for (const auto& key : kOrder) {
    const std::string at = "//*[@name='" + key + "']";
    std::string v = d.String(at + "[self::input][@type!='checkbox']/@value");
    if (d.Count(at + "[self::textarea]")) v = d.String(at + "[self::textarea]");
    if (d.Count(at + "[self::select]")) v = d.String(at + "/option[@selected]/@value");
    form[key] = v;
  }
  return form;
}

// The form as the page shows it for the stored values.
Params ShownForm(ConsoleEnv& env) {
  structs::Session s;
  Params none;
  return FormIn(Html(Page(env.c, s, none)));
}

TEST(MainSettingsTest, PageShowsStoredValuesAndFailsWhole) {
  ConsoleEnv env;
  env.db->Put("FailedAuthWhitelist", std::vector<std::string>{"10.0.0.0/8", "127.0.0.1"});
  env.db->Put("RemoteTLSMinVer", std::string("1.2"));
  env.db->Put("AuthNeedTLS", true);
  Params form = ShownForm(env);
  EXPECT_EQ(form["FailedAuthWhitelist"], "10.0.0.0/8\n127.0.0.1");
  EXPECT_EQ(form["RemoteTLSMinVer"], "1.2");
  EXPECT_EQ(form["AuthNeedTLS"], "on");
  EXPECT_EQ(form["LMTPDelivery"], "off");
  EXPECT_EQ(form["IMAPListenPort"], "143");
  EXPECT_EQ(form["LMTPPort"], "0");
  EXPECT_EQ(form["Vardir"], "");

  env.db->ClearWritten();
  env.db->fail_if = [](std::string_view, const std::string& key) {
    return key == "BanTimeMinutes";
  };
  structs::Session s;
  Params none;
  auto r = Page(env.c, s, none);
  EXPECT_TRUE(IsServerError(r));
  EXPECT_EQ(Html(r).find("<form"), std::string::npos);
  EXPECT_TRUE(env.db->Written().empty());
}

TEST(MainSettingsTest, UpdateWritesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    const char* bad_key;  // posted as a number that does not parse
    int writes_allowed;   // -1: every write succeeds
    size_t written;
  } cases[] = {
      {"number field that does not parse", "RetryBeforeNotify", -1, 49},
      {"number field missing", "SMTPMaxClients", -1, 6},
      {"write refused", nullptr, 20, 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsoleEnv env;
    Params form = ShownForm(env);
    form["ServerName"] = "  mail.new.test ";
    form["FullallowedHosts"] = "10.0.0.0 / 8\n\n  HOST.Example \r\n";
    form["AllowEmptySenderForFullallowedHosts"] = "on";
    form.erase("SMTPListenIP");
    form["LMTPPort"] = "24";  // the bare test database stores 0, which is no port
    if (tc.bad_key && std::string_view(tc.bad_key) == "SMTPMaxClients") {
      form.erase(tc.bad_key);
    } else if (tc.bad_key) {
      form[tc.bad_key] = "12x";
    }
    env.db->ClearWritten();
    env.db->FailWritesAfter(tc.writes_allowed);
    structs::Session s;
    auto r = Update(env.c, s, form);
    EXPECT_TRUE(IsServerError(r));
    EXPECT_EQ(env.db->Written(),
              std::vector<std::string>(kOrder.begin(), kOrder.begin() + tc.written));
    const auto& st = env.settings();
    EXPECT_EQ(*st.Srv->ServerName.Get(env.c), "mail.new.test");
    EXPECT_EQ(*st.SMTP->Access.FullAllowedHosts.Get(env.c),
              (std::vector<std::string>{"10.0.0.0/8", "host.example"}));
    EXPECT_TRUE(*st.SMTP->Access.AllowEmptySenderForFullAllowedHosts.Get(env.c));
    EXPECT_EQ(*st.SMTP->ListenIP.Get(env.c), "");
  }
}

TEST(MainSettingsTest, RefusedFormStoresNothingAndComesBackWithTheReason) {
  struct Case {
    const char* key;
    const char* value;
    const char* reason;
  } cases[] = {
      {"ServerName", "",
       "Поле «Имя сервера (используется в приветствии SMTP и в HELO/EHLO)» не "
       "может быть пустым"},
      {"ServerName", " \t ",
       "Поле «Имя сервера (используется в приветствии SMTP и в HELO/EHLO)» "
       "не может быть пустым"},
      {"IMAPListenPort", "70000", "Поле «Порт IMAP»: 70000 не номер порта (1-65535)"},
      {"SMTPSListenPort", "0", "Поле «Порт SMTPS (SSL)»: 0 не номер порта (1-65535)"},
      {"LMTPPort", "-25", "Поле «Порт LMTP»: -25 не номер порта (1-65535)"},
      {"DAVPortHTTPS", "65536", "Поле «Порт HTTPS»: 65536 не номер порта (0-65535)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    ConsoleEnv env;
    Params form = ShownForm(env);
    form["LMTPPort"] = "24";
    form["WebInboxCn"] = "Входящие 2";
    form["AuthNeedTLS"] = "on";
    form[tc.key] = tc.value;
    env.db->ClearWritten();
    structs::Session s;
    auto r = Update(env.c, s, form);
    EXPECT_FALSE(IsServerError(r));
    EXPECT_TRUE(env.db->Written().empty());
    Doc d(Html(r));
    EXPECT_EQ(d.String("//div[@role='alert']"), tc.reason);
    Params shown = FormIn(Html(r));
    EXPECT_EQ(shown[tc.key], tc.value);
    EXPECT_EQ(shown["WebInboxCn"], "Входящие 2");
    EXPECT_EQ(shown["AuthNeedTLS"], "on");
  }
}

}  // namespace
}  // namespace ctl_ng::actions::settings
