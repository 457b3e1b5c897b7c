/*
 * Tests the PostgreSQL mail storage plugin through its public interface against a temporary test
 * database: identity and the settings form, saving settings with hidden secrets, quotas and smart
 * host per domain, named actions through Do, and replacement of connection pools on a repeated
 * Init. Each test gets a fresh plugin from New() and runs Init on it in SetUp before any call.
 * Posted turns a settings descriptor back into the values a browser would post, so a form can be
 * read, edited and saved again.
 */
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"

#include <gmock/gmock.h>

#include <thread>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::plugin {
namespace {

using osteltypes::SettingsDescriptor;
using testenv::kDomain;
using testenv::kRoot;

// The form posted back as a browser sends it: read-only rows are not posted, a check box
// is "on" or absent.
osteltypes::FormValues Posted(const SettingsDescriptor& form) {
  osteltypes::FormValues out;
  for (const auto& row : form) {
    // Each descriptor row holds the kind at index 0, the key at 1 and the value at 3.
    const int64_t kind = std::get<int64_t>(row[0].v);
    const std::string key = std::get<std::string>(row[1].v);
    const auto& v = row[3].v;
    if (kind == osteltypes::kSettingReadOnly) continue;
    if (auto* b = std::get_if<bool>(&v)) {
      // An unchecked box (false) is left out entirely, as a browser omits it; only true becomes
      // "on".
      if (*b) out[key] = "on";
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      out[key] = std::to_string(*i);
    } else {
      out[key] = std::get<std::string>(v);
    }
  }
  return out;
}

class Plugin : public testenv::PgDomain {
 public:
  void SetUp() override {
    PgDomain::SetUp();
    // A skipped environment has no database, so Init would fail; the test body is expected to skip
    // as well.
    if (IsSkipped()) return;
    ASSERT_TRUE(st->Init(c));
  }
  std::string Str(const std::string& k) {
    // Reads the stored value directly from the settings database, bypassing the plugin, to see
    // what SetSettings really kept.
    return *env.db().GetString(c, settings::Key(kRoot, kDomain, k));
  }
  // Connections of the storage's pools to the test database.
  int64_t Conns() {
    // The test's own connection and non-client server processes are left out, so the count covers
    // only the storage's pool connections.
    return Count("select count(*) from pg_stat_activity where datname = $1 and "
                 "pid <> pg_backend_pid() and backend_type = 'client backend'",
                 {db_->name()});
  }
  std::shared_ptr<osteltypes::MailstoragePlugin> st = New();
};

TEST_F(Plugin, IdentityAndEmptyForm) {
  EXPECT_EQ(*st->GetName(c), "pgStorage");
  EXPECT_EQ(*st->GetDesc(c), "PostgreSQL mail storage v2");
  EXPECT_EQ(*st->GetVersion(c), "1.0.0");
  EXPECT_EQ(*st->GetPType(c), 2);
  EXPECT_TRUE(st->IsShared(c));
  EXPECT_TRUE(st->WebExists(c));
  auto form = st->GetEmptySettings(c);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 18u);
  std::vector<std::string> keys;
  for (const auto& row : *form) keys.push_back(std::get<std::string>(row[1].v));
  EXPECT_THAT(keys, ::testing::ElementsAre("Host", "Port", "MboxesDb", "User", "Pass", "MaxConn",
                                           "dfArchive", "dfDrafts", "dfJunk", "dfSent", "dfTrash",
                                           "dfSharedRoot", "dfRecovery", "RecoveryEnabled",
                                           "smart_host", "DefaultUserQuota",
                                           "TrashAdditionalQuota", "QuotaNotifyThreshold"));
  // Row 12 is dfRecovery: read-only, so Posted never sends it back.
  EXPECT_EQ(std::get<int64_t>((*form)[12][0].v), osteltypes::kSettingReadOnly);
  EXPECT_EQ(std::get<std::string>((*form)[12][3].v), "__RECOVERY__");
  EXPECT_EQ(std::get<std::string>((*form)[14][3].v), "");
  // The console pages: a page of a served domain; an unknown page or domain is an error.
  EXPECT_TRUE(st->Web(c, kDomain, "main", {}));
  auto web = st->Web(c, kDomain, "no_such_page", {});
  ASSERT_FALSE(web);
  EXPECT_NE(web.error().Text().find("action not found"), std::string::npos);
  auto other = st->Web(c, "other.test", "main", {});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("unknown domain"), std::string::npos);
}

TEST_F(Plugin, FormRoundTripKeepsSecrets) {
  osteltypes::FormValues first = Posted(*st->GetEmptySettings(c));
  first["Host"] = db_->params().host;
  first["Port"] = std::to_string(db_->params().port);
  first["MboxesDb"] = db_->params().dbname;
  first["User"] = db_->params().user;
  first["Pass"] = "dbsecret";
  first["smart_host"] = "relay:pw@mx.example:2525";
  // SetSettings returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(st->SetSettings(c, kDomain, first));
  auto form = st->GetSettings(c, kDomain);
  ASSERT_TRUE(form);
  // The stored password is never shown: row 4 (Pass) comes back empty.
  EXPECT_EQ(std::get<std::string>((*form)[4][3].v), "");
  // The smart host is shown without its "relay:pw@" credentials.
  EXPECT_EQ(std::get<std::string>((*form)[14][3].v), "mx.example:2525");
  // Saving the form unchanged changes nothing, secrets included.
  ASSERT_FALSE(st->SetSettings(c, kDomain, Posted(*form)));
  EXPECT_EQ(Posted(*st->GetSettings(c, kDomain)), Posted(*form));
  // The re-posted form carried an empty Pass and a credential-free smart host, yet the stored
  // secrets remain.
  EXPECT_EQ(Str("Pass"), "dbsecret");
  auto sh = st->GetSmartHost(c, kDomain);
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->User, "relay");
  EXPECT_EQ((*sh)->Pass, "pw");
  auto posted = Posted(*form);
  posted["smart_host"] = "other:pw2@mx2.example:25";
  // A smart host posted with new credentials replaces the stored ones.
  ASSERT_FALSE(st->SetSettings(c, kDomain, posted));
  sh = st->GetSmartHost(c, kDomain);
  EXPECT_EQ((*sh)->Host, "mx2.example");
  EXPECT_EQ((*sh)->User, "other");
  EXPECT_EQ((*sh)->Pass, "pw2");
  EXPECT_FALSE(st->GetSettings(c, "other.test"));
}

TEST_F(Plugin, QuotasSmartHostAndCountsByDomain) {
  EXPECT_EQ(*st->GetDefaultQuota(c, kDomain), 0);
  // Quotas are written straight into the settings store, and the getters read them back from it.
  EXPECT_FALSE(env.db().SetInt(c, settings::Key(kRoot, kDomain, "DefaultUserQuota"), 300));
  EXPECT_FALSE(env.db().SetInt(c, settings::Key(kRoot, kDomain, "TrashAdditionalQuota"), 7));
  EXPECT_EQ(*st->GetDefaultQuota(c, kDomain), 300);
  EXPECT_EQ(*st->GetTrashAdditionalQuota(c, kDomain), 7);
  // With no smart host configured, the call succeeds but holds an empty value.
  EXPECT_FALSE(*st->GetSmartHost(c, kDomain));
  // "unknown domain" is exactly 14 characters, so each error must begin with it.
  for (auto err : {st->GetDefaultQuota(c, "x.test").error(),
                   st->GetTrashAdditionalQuota(c, "x.test").error(),
                   st->GetSmartHost(c, "x.test").error()})
    EXPECT_EQ(err.Text().substr(0, 14), "unknown domain");
  EXPECT_EQ(*st->GetMboxCount(c, kDomain), 0u);
  // Opening an INBOX provisions the mailbox, which raises the count from 0 to 2.
  ASSERT_TRUE(st->GetInbox(c, kDomain, "ann"));
  ASSERT_TRUE(st->GetInbox(c, kDomain, "bob"));
  EXPECT_EQ(*st->GetMboxCount(c, kDomain), 2u);
}

TEST_F(Plugin, DoDispatchesAndAnUnknownNameTouchesNothing) {
  osteltypes::DoArgs args{{"mail_domain", osteltypes::Text(kDomain)}};
  auto r = st->Do(c, "no_such_action", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), osteltypes::ErrDoActionNotFound);
  // A failed dispatch leaves the caller's arguments unchanged.
  EXPECT_EQ(args.size(), 1u);
  auto root = st->Do(c, "get_shared_folder_root", args);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(std::any_cast<std::string>(*root), "Общие папки");
  ASSERT_TRUE(st->Do(c, "create_shared_folder",
                     {{"mail_domain", osteltypes::Text(kDomain)},
                      {"creator", osteltypes::Text("ann@d.test")},
                      {"name", osteltypes::Text("Team")}}));
  auto exists = st->Do(c, "shared_folder_exists",
                       {{"mail_domain", osteltypes::Text(kDomain)},
                        {"path", osteltypes::Text("Team")}});
  ASSERT_TRUE(exists);
  EXPECT_TRUE(std::any_cast<bool>(*exists));
  // An empty group and an empty email are refused, and the error repeats all three arguments.
  auto refused = st->Do(c, "shared_folder_del_access",
                        {{"mail_domain", osteltypes::Text(kDomain)},
                         {"name", osteltypes::Text("Team")},
                         {"group", osteltypes::Text("")},
                         {"email", osteltypes::Text("")}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("invalid arguments. name: (Team), group: (), email: ()"),
            std::string::npos);
}

TEST_F(Plugin, ANewPassClosesThePreviousPools) {
  ASSERT_TRUE(st->GetInbox(c, kDomain, "ann"));
  EXPECT_GT(Conns(), 0);
  // A second Init starts a new pass with fresh pools and closes the pools opened by the first.
  ASSERT_TRUE(st->Init(c));
  // A server process leaves the activity view a moment after its client has gone.
  for (int i = 0; i < 100 && Conns() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Conns(), 0);
  // The new pass's pools connect on demand, so the mailbox opens again.
  ASSERT_TRUE(st->GetInbox(c, kDomain, "ann"));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::plugin
