// The action table through its dispatch, with a real pool registry on the shared server.
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::actions {
namespace {

using osteltypes::DoArgs;
using osteltypes::Text;
using sql::testenv::kDomain;
using sql::testenv::kRoot;

// A fixture on the shared database server. The base class supplies db_, c, db and pools, and the
// helpers Add, Sql, Count, Domain and PutDomainAlias.
class Actions : public sql::testenv::MailDb {
 protected:
  void SetUp() override {
    MailDb::SetUp();
    // A skipped or failed base setup leaves nothing to configure, and shared stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    // The whole form as the console stores it, passwords included.
    ::pgsql::ConnParams p = db_->params();
    // Passwords are stored so that get_config can be shown to blank them. A threshold of "0" lets
    // the default of 90 be seen.
    ASSERT_FALSE(settings::Set(c, kRoot, kDomain,
                               {{"Host", p.host}, {"Port", std::to_string(p.port)}, {"MboxesDb", p.dbname},
                                {"User", p.user}, {"Pass", "db-secret"}, {"MaxConn", "4"},
                                {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"}, {"dfJunk", "Junk"},
                                {"dfSent", "Sent"}, {"dfTrash", "Корзина"}, {"dfSharedRoot", ""},
                                {"smart_host", "relay:relay-secret@smart.test:2525"},
                                {"DefaultUserQuota", "100"}, {"TrashAdditionalQuota", "10"},
                                {"QuotaNotifyThreshold", "0"}}));
    shared = pools;
  }
  void TearDown() override {
    // Closing the registry ends the pools opened by the test; the null check covers a skipped
    // setup.
    if (shared) shared->Close();
  }
  commerr::Result<std::any> Run(std::string_view action, DoArgs args) {
    // Every test call goes through the real dispatch, with the fixture's root and registry.
    return Do(c, action, std::move(args), kRoot, shared);
  }
  // A registered mailbox with its table set, as the IMAP side provisions it.
  void User(const std::string& email) {
    // The prefix comes from the address as given, so callers pass lower-case addresses here.
    const std::string prefix = tools::GetPrefix(email);
    auto conn = shared->Get(c, kDomain);
    ASSERT_TRUE(conn);
    // The order matters: register the mailbox, migrate its tables, write the default flags, then
    // add the two folders.
    ASSERT_FALSE(sql::RegisterMbox(c, **conn, kDomain, email, prefix));
    ASSERT_FALSE(migrate::MboxMigrate(c, ::pgsql::ConnInfo(db_->params()), prefix));
    ASSERT_FALSE(sql::CreateDefaultFlags(c, *shared, kDomain, prefix));
    for (const char* f : {"INBOX", "__RECOVERY__"})
      ASSERT_FALSE(sql::AddFolder(c, *shared, kDomain, prefix, f, std::string(f) != "INBOX"));
  }
  std::shared_ptr<pool::Pool> shared;
};

// The answer, which must be of kind T.
template <class T>
T As(const commerr::Result<std::any>& r) {
  // A failed answer is reported and a default T is returned, so the test goes on to its next
  // check.
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return T{};
  }
  auto v = osteltypes::ValueAs<T>(*r);
  EXPECT_TRUE(v) << "answer of another kind";
  return v ? *v : T{};
}

TEST_F(Actions, DispatchReplacesTheCallersRootAndPools) {
  auto r = Run("no_such_action", {{"mail_domain", Text(kDomain)}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrDoActionNotFound));
  // A closed registry under another root. If the dispatch used it, get_host would fail or return
  // another host.
  auto stranger = std::make_shared<pool::Pool>("plugins|2|other");
  stranger->Close();
  EXPECT_EQ(As<std::string>(Run("get_host", {{"mail_domain", Text(kDomain)},
                                             {"sdb_plugin_root", Text("plugins|2|other")},
                                             {"pools", stranger}})),
            db_->params().host);
  // The empty rule list comes from the fixture's database, which proves that the foreign pools
  // entry was replaced.
  auto rules = Run("get_parsed_global_rules", {{"mail_domain", Text(kDomain)}, {"pools", stranger}});
  EXPECT_TRUE(As<osteltypes::RecordList<osteltypes::RuleStruct>>(rules).empty());
  // Missing and mistyped arguments are errors, never crashes.
  for (DoArgs args : {DoArgs{}, DoArgs{{"mail_domain", 5}}, DoArgs{{"mail_domain", Text(kDomain)}}}) {
    auto bad = Run("get_daily_sent_msg_count", args);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(commerr::Is(bad.error(), osteltypes::ErrInvalidActionArgument))
        << bad.error().Text();
  }
  // The plain int literal for internal_count is a different kind from the int64_t given for
  // external_count, so it is refused.
  auto wrongKind = Run("inc_daily_sent_msg_count", {{"mail_domain", Text(kDomain)}, {"email", Text("a@d.test")},
                                                    {"internal_count", 1}, {"external_count", int64_t(1)}});
  EXPECT_TRUE(commerr::Is(wrongKind.error(), osteltypes::ErrInvalidActionArgument));
}

TEST_F(Actions, SettingsAnswers) {
  // The config is built from settings alone, with no database call.
  auto cfg = Run("get_config", {{"mail_domain", Text(kDomain)}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The record as the configuration dump shows it, in its order; no password is in it.
  auto* j = std::any_cast<nlohmann::ordered_json>(&*cfg);
  ASSERT_TRUE(j);
  const ::pgsql::ConnParams p = db_->params();
  EXPECT_EQ(
      j->dump(),
      fmt::format(R"({{"Host":"{}","Port":{},"MboxesDb":"{}","User":"{}","Pass":"",)"
                  R"("MaxConn":4,"IMAPDefaultFolders":{{"Archive":"Archive","Drafts":"Drafts",)"
                  R"("Junk":"Junk","Recovery":"","Sent":"Sent","SharedRoot":"",)"
                  R"("Trash":"Корзина"}},"RecoveryEnabled":false,)"
                  R"("SmartHost":{{"Host":"smart.test","Port":2525,"User":"relay","Pass":""}},)"
                  R"("DefaultUserQuota":100,"TrashAdditionalQuota":10,"QuotaNotifyThreshold":90}})",
                  p.host, p.port, p.dbname, p.user));
  // An unknown domain has no settings, and the action fails.
  EXPECT_FALSE(Run("get_config", {{"mail_domain", Text("unknown.test")}}));

  auto folders = As<osteltypes::TextList>(Run("get_system_folders", {{"mail_domain", Text(kDomain)}}));
  // The answer is INBOX followed by the default folders, each name in its IMAP form, not as the
  // raw stored text.
  ASSERT_EQ(folders.size(), 7u);
  EXPECT_EQ(folders[0], "INBOX");
  EXPECT_NE(std::find(folders.begin(), folders.end(), "__RECOVERY__"), folders.end());
  EXPECT_NE(std::find(folders.begin(), folders.end(), "&BBoEPgRABDcEOAQ9BDA-"), folders.end());

  // The stored 0 reads back as 90; after 75 is stored directly, 75 is returned as is.
  EXPECT_EQ(As<osteltypes::Integer>(Run("get_quota_threshold_percents", {{"mail_domain", Text(kDomain)}})), 90);
  db->Put(settings::Key(kRoot, kDomain, "QuotaNotifyThreshold"), int64_t(75));
  EXPECT_EQ(As<osteltypes::Integer>(Run("get_quota_threshold_percents", {{"mail_domain", Text(kDomain)}})), 75);
  // With reads failing, the action returns an error rather than the default.
  db->FailReads(true);
  EXPECT_FALSE(Run("get_quota_threshold_percents", {{"mail_domain", Text(kDomain)}}));
  db->FailReads(false);

  EXPECT_FALSE(As<osteltypes::Flag>(Run("recovery_is_enabled", {{"mail_domain", Text(kDomain)}})));
  auto block = As<osteltypes::ElementList>(Run("get_check_block", {}));
  EXPECT_EQ(block.size(), 1u);
}

TEST_F(Actions, RecoveryAndDeletedCount) {
  User("u@d.test");
  DoArgs who = {{"mail_domain", Text(kDomain)}, {"user", Text("u@d.test")}};
  // A freshly provisioned user's recovery folder starts out hidden.
  EXPECT_TRUE(As<osteltypes::Flag>(Run("recovery_get_hide", who)));
  DoArgs set = who;
  set["hide"] = osteltypes::Flag(false);
  ASSERT_TRUE(Run("recovery_set_hide", set));
  EXPECT_FALSE(As<osteltypes::Flag>(Run("recovery_get_hide", who)));
  // A user that was never registered is an error, not a default flag.
  EXPECT_FALSE(Run("recovery_get_hide", {{"mail_domain", Text(kDomain)}, {"user", Text("new@d.test")}}));

  const std::string prefix = tools::GetPrefix("u@d.test");
  // One deleted and one seen message, so the deleted count is 1.
  ASSERT_FALSE(Add(prefix, "INBOX", {"\\Deleted"}));
  ASSERT_FALSE(Add(prefix, "INBOX", {"\\Seen"}));
  // The local part is lower-cased: the registry keys mailboxes so.
  for (const char* local : {"u", "U"})
    EXPECT_EQ(As<osteltypes::Count>(Run("get_deleted_msg_count", {{"mail_domain", Text(kDomain)},
                                                                  {"local_part", Text(local)},
                                                                  {"path", Text("INBOX")}})),
              1u);
}

TEST_F(Actions, CountersAndTheirDailyReset) {
  for (const char* u : {"a@d.test", "b@d.test", "c@d.test"}) User(u);
  auto inc = [&](const char* email, int64_t in, int64_t ex) {
    return Run("inc_daily_sent_msg_count", {{"mail_domain", Text(kDomain)}, {"email", Text(email)},
                                            {"internal_count", osteltypes::Integer(in)},
                                            {"external_count", osteltypes::Integer(ex)}});
  };
  auto get = [&](const char* email, const char* type) {
    return Run("get_daily_sent_msg_count",
               {{"mail_domain", Text(kDomain)}, {"email", Text(email)}, {"type", Text(type)}});
  };
  for (const char* u : {"a@d.test", "B@D.test", "c@d.test"}) {
    ASSERT_TRUE(inc(u, 1, 2));
    ASSERT_TRUE(inc(u, 0, 3));
  }
  EXPECT_EQ(As<osteltypes::Integer>(get("b@d.test", "external_count")), 5);
  EXPECT_EQ(As<osteltypes::Integer>(get("A@d.test", "internal_count")), 1);
  // An unknown counter type fails.
  EXPECT_FALSE(get("a@d.test", "size"));

  // The middle mailbox refuses its reset: the others are reset all the same, and the action
  // fails.
  const std::string b = tools::GetPrefix("b@d.test");
  // The constraint is "not valid", so existing rows stand but a reset to 0 breaks it: only b's
  // reset fails.
  Sql(fmt::format("alter table \"{}_daily_sent_msg_count\" add constraint busy check (external_count > 0) not valid", b));
  EXPECT_FALSE(Run("reset_daily_sent_msg_count", {{"mail_domain", Text(kDomain)}}));
  EXPECT_EQ(As<osteltypes::Integer>(get("a@d.test", "external_count")), 0);
  EXPECT_EQ(As<osteltypes::Integer>(get("b@d.test", "external_count")), 5);
  EXPECT_EQ(As<osteltypes::Integer>(get("c@d.test", "external_count")), 0);
  // A mailbox whose counter table was dropped is passed over.
  Sql(fmt::format("drop table \"{}_daily_sent_msg_count\"", b));
  EXPECT_TRUE(Run("reset_daily_sent_msg_count", {{"mail_domain", Text(kDomain)}}));
  // A domain with no mailboxes resets nothing and still succeeds.
  PutDomainAlias("empty.test");
  EXPECT_TRUE(Run("reset_daily_sent_msg_count", {{"mail_domain", Text("empty.test")}}));
}

TEST_F(Actions, GlobalRulesRoundTrip) {
  // The same round trip runs for the incoming and the outgoing rule tables.
  for (const char* kind : {"", "outgoing_"}) {
    osteltypes::RecordList<osteltypes::RuleStruct> rules;
    for (const char* n : {"first", "second"}) {
      auto r = std::make_shared<osteltypes::RuleStruct>();
      r->Name = n;
      rules.push_back(r);
    }
    ASSERT_TRUE(Run(fmt::format("save_{}global_rules", kind), {{"mail_domain", Text(kDomain)}, {"rules", rules}}));
    auto back = As<osteltypes::RecordList<osteltypes::RuleStruct>>(
        Run(fmt::format("get_parsed_{}global_rules", kind), {{"mail_domain", Text(kDomain)}}));
    ASSERT_EQ(back.size(), 2u);
    // Rules read back in the order they were saved.
    EXPECT_EQ(back[1]->Name, "second");
  }
}

TEST_F(Actions, CheckNeedsARoleThatMayCreateTables) {
  // The role name takes the database's last eight characters, so concurrent test databases do not
  // share a role.
  const std::string role = "pg36_noddl_" + db_->name().substr(db_->name().size() - 8);
  Sql(fmt::format("create role \"{}\" login password 'pw'", role));
  Sql(fmt::format("grant connect on database \"{}\" to \"{}\"", db_->name(), role));
  ::pgsql::ConnParams weak = db_->params();
  weak.user = role;
  weak.password = "pw";
  // A temporary domain whose role may connect but may not create tables.
  Domain("temp_weak", weak, 2);
  auto refused = Run("check", {{"mail_domain", Text("temp_weak")}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("permission denied"), std::string::npos) << refused.error().Text();

  Domain("temp_full", db_->params(), 2);
  auto ok = Run("check", {{"mail_domain", Text("temp_full")}});
  EXPECT_TRUE(ok) << ok.error().Text();
  // The check dropped its scratch table again.
  EXPECT_EQ(Count("select count(*) from pg_tables where tablename = 'foo_bar'"), 0);
  // The temporary pools are gone: each check connected once and was forgotten.
  EXPECT_EQ(shared->ConnectCount("temp_full"), 0);
  // The test role is removed so it does not outlive the test.
  Sql(fmt::format("drop owned by \"{}\"", role));
  Sql(fmt::format("drop role \"{}\"", role));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::actions
