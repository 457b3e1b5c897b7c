/*
 * Tests provider management against two fake user-database plugins, "ldap" and "sql", registered
 * in a test pass environment whose registry and settings the functions under test read and write.
 * Tests inspect each fake's stored settings and the registry records to check what each call
 * changed, in what order the steps ran, and that a failed or refused step leaves earlier state
 * untouched. Fakes get extra actions per test; the fixture's "check" action records what a
 * settings check saw.
 */
#include "plugins/actions/userdb/providers.h"

#include <gtest/gtest.h>

#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::userdb {
namespace {

using ostel_testing::PassEnv;
using osteltypes::DoArgs;
using osteltypes::FormValues;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeUserDB;

class ProvidersTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are initialized, so ldap_ is already registered
  // here. The "check" action copies its arguments into checked_, notes whether settings for its
  // source id were stored when it ran, and fails when fail_check_ is set.
  ProvidersTest() {
    ldap_->desc = "LDAP";
    ldap_->unknown_instance_err = ErrFakeFailure;
    ldap_->empty_rows = {{5, "uris", "URIs", std::vector<std::string>{}},
                         {1, "bind_user", "User", ""},
                         {2, "pass", "Password", ""}};
    ldap_->actions["check"] = [this](const ctx::Context&, DoArgs& a) -> commerr::Result<std::any> {
      checked_ = a;
      stored_at_check_ = ldap_->stored.count(std::any_cast<std::string>(a["source_id"])) == 1;
      if (fail_check_) return commerr::Err(ErrFakeFailure);
      return std::any();
    };
  }
  // A count other than one fails the test, and an empty list yields a default provider so callers
  // never read past the end.
  osteltypes::UserDBProvider Only() {
    auto all = ostelfuncs::GetUserProviders(c_);
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front() : osteltypes::UserDBProvider{};
  }
  PassEnv env_;
  // Declared after env_, so env_ is constructed first; the same member order gives ldap_ and sql_
  // a live environment to register in.
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeUserDB> ldap_ = env_.Add(std::make_shared<FakeUserDB>("ldap"));
  std::shared_ptr<FakeUserDB> sql_ = env_.Add(std::make_shared<FakeUserDB>("sql"));
  DoArgs checked_;
  bool stored_at_check_ = false;
  bool fail_check_ = false;
};

TEST_F(ProvidersTest, CreateSaveRemove) {
  FormValues form{{"uris", "ldap://h"}, {"bind_user", "cn=u"}, {"pass", "pw"}};
  ASSERT_FALSE(CreateProvider(c_, "Staff", "A.test", true, "ldap", form));
  auto p = Only();
  EXPECT_EQ(p.Name, "Staff");
  EXPECT_EQ(p.MailDomain, "A.test");
  EXPECT_EQ(p.PluginDesc, "LDAP");
  EXPECT_TRUE(p.UseInGal);
  // Length 32, a '4' at index 12 and one of 8, 9, a or b at index 16 follow the layout of a
  // version-4 UUID written in hex without hyphens.
  ASSERT_EQ(p.SourceID.size(), 32u);
  EXPECT_EQ(p.SourceID[12], '4');
  EXPECT_NE(std::string("89ab").find(p.SourceID[16]), std::string::npos);
  EXPECT_EQ(ldap_->stored[p.SourceID]["pass"], "pw");

  // An exact duplicate name is refused before the sql plugin stores anything.
  EXPECT_EQ(CreateProvider(c_, "Staff", "b.test", false, "sql", {}),
            errobjs::ErrPluginsUserDBProviderNameExists);
  EXPECT_TRUE(sql_->stored.empty());
  // Names are compared with case, so "staff" is accepted and appended at index 1.
  ASSERT_FALSE(CreateProvider(c_, "staff", "b.test", false, "sql", {}));  // other case
  EXPECT_EQ(GetProviderByIdx(c_, 1)->Name, "staff");
  // With two providers the valid indexes are 0 and 1; -1 and 2 fall outside.
  for (int64_t bad : {-1, 2})
    EXPECT_EQ(GetProviderByIdx(c_, bad).error(), ErrNoUserDBWithIndex) << bad;

  // An empty password keeps the stored one; the domain argument is not used. A plugin
  // without "prepare_settings" has no note.
  auto saved = SaveProviderSettings(c_, "Staff2", "other.test", false, "ldap", p.SourceID,
                                    {{"uris", "ldap://h2"}, {"pass", ""}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, "");
  EXPECT_EQ(ldap_->stored[p.SourceID]["pass"], "pw");
  auto renamed = ostelfuncs::GetUserDBProvider(c_, p.SourceID);
  EXPECT_EQ(renamed->Name, "Staff2");
  EXPECT_FALSE(renamed->UseInGal);
  EXPECT_EQ(renamed->MailDomain, "A.test");
  // Taking another provider's name with the same flag leaves the records alone but still
  // stores the settings.
  ASSERT_TRUE(
      SaveProviderSettings(c_, "staff", "", false, "ldap", p.SourceID, {{"uris", "ldap://h3"}}));
  EXPECT_EQ(ostelfuncs::GetUserDBProvider(c_, p.SourceID)->Name, "Staff2");
  EXPECT_EQ(ldap_->stored[p.SourceID]["uris"], "ldap://h3");

  // Removal with another plugin's name deletes nothing.
  EXPECT_EQ(RemoveProvider(c_, "sql", p.SourceID), ErrNoSuchSourceID);
  EXPECT_EQ(ldap_->stored.count(p.SourceID), 1u);
  EXPECT_TRUE(ostelfuncs::GetUserDBProvider(c_, p.SourceID));
  EXPECT_TRUE(commerr::Is(RemoveProvider(c_, "ldap", "ffffffffffffffffffffffffffffffff"),
                          osteltypes::ErrUserDBNoSuchProvider));
  ASSERT_FALSE(RemoveProvider(c_, "ldap", p.SourceID));
  EXPECT_EQ(ldap_->stored.count(p.SourceID), 0u);
  // Once the first record is removed, the remaining provider moves up to index 0.
  EXPECT_EQ(GetProviderByIdx(c_, 0)->Name, "staff");
  EXPECT_EQ(GetProviderByIdx(c_, 1).error(), ErrNoUserDBWithIndex);
}

// A plugin with a "create_source" action makes what a source keeps of its own once, when
// the source is created: after its settings, before it is listed; when it cannot, the
// source is not listed.
TEST_F(ProvidersTest, CreationRunsThePluginsCreateSourceOnce) {
  // Collects the source id of each create_source call, to count calls and match ids.
  std::vector<std::string> made;
  bool fail = false;
  sql_->actions["create_source"] = [&](const ctx::Context& c,
                                       DoArgs& a) -> commerr::Result<std::any> {
    const std::string id = std::any_cast<std::string>(a["source_id"]);
    // When create_source runs, the settings are already stored and the record is not yet listed.
    EXPECT_EQ(sql_->stored.count(id), 1u);
    EXPECT_FALSE(ostelfuncs::GetUserDBProvider(c, id));
    made.push_back(id);
    if (fail) return commerr::Err(ErrFakeFailure);
    return std::any();
  };
  ASSERT_FALSE(CreateProvider(c_, "Staff", "a.test", false, "sql", {}));
  const std::string src = Only().SourceID;
  EXPECT_EQ(made, std::vector<std::string>{src});
  ASSERT_TRUE(SaveProviderSettings(c_, "Staff", "", false, "sql", src, {}));
  FormValues form;
  (void)CheckSettings(c_, "sql", form);  // the fake has no "check": only its temporary source
  EXPECT_EQ(made.size(), 1u);

  fail = true;
  // create_source still ran for the new source, but its failure keeps it out of the list.
  EXPECT_TRUE(commerr::Is(CreateProvider(c_, "Other", "b.test", false, "sql", {}), ErrFakeFailure));
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(Only().SourceID, src);
}

// A save asks the plugin's "prepare_settings" first, then stores the plugin's settings, then
// the record's name and flag: a refusal of either leaves all of them as they were; the
// plugin's note is the answer.
TEST_F(ProvidersTest, ASaveRefusedByThePluginChangesNothing) {
  ASSERT_FALSE(CreateProvider(c_, "Staff", "a.test", false, "sql", {{"dir", "/one"}}));
  const std::string src = Only().SourceID;
  DoArgs asked;
  // Each case sets the value that prepare_settings returns.
  commerr::Result<std::any> answer;
  sql_->actions["prepare_settings"] = [&](const ctx::Context&,
                                          DoArgs& a) -> commerr::Result<std::any> {
    asked = a;
    EXPECT_EQ(sql_->stored[src]["dir"], "/one");  // asked before anything is stored
    return answer;
  };
  // commerr::Is matches ErrSettingsRefused through this wrap.
  const commerr::Error refusal = commerr::Wrap(osteltypes::ErrSettingsRefused, "not that one");
  struct Case {
    const char* name;
    commerr::Result<std::any> prepared;
    commerr::Error stored;
    commerr::Error want_err;
  } cases[] = {
      {"refused first", commerr::Err(refusal), {}, osteltypes::ErrSettingsRefused},
      {"refused by the store", std::any(osteltypes::Text("")), ErrFakeFailure, ErrFakeFailure},
      {"a note of another kind", std::any(true), {}, osteltypes::ErrUnknownResultType},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    answer = tc.prepared;
    sql_->set_settings_err = tc.stored;
    auto r = SaveProviderSettings(c_, "Renamed", "", true, "sql", src, {{"dir", "/two"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), tc.want_err)) << r.error().Text();
    EXPECT_EQ(std::any_cast<std::string>(asked["dir"]), "/two");
    EXPECT_EQ(std::any_cast<std::string>(asked["source_id"]), src);
    // In every case the stored settings and the record's name and flag are as before the save.
    EXPECT_EQ(sql_->stored[src]["dir"], "/one");
    EXPECT_EQ(Only().Name, "Staff");
    EXPECT_FALSE(Only().UseInGal);
  }
  answer = std::any(osteltypes::Text("a new database"));
  sql_->set_settings_err = {};
  auto r = SaveProviderSettings(c_, "Renamed", "", true, "sql", src, {{"dir", "/two"}});
  ASSERT_TRUE(r) << r.error().Text();
  // The Text note returned by prepare_settings becomes the save's result.
  EXPECT_EQ(*r, "a new database");
  EXPECT_EQ(sql_->stored[src]["dir"], "/two");
  EXPECT_EQ(Only().Name, "Renamed");
  EXPECT_TRUE(Only().UseInGal);
}

TEST_F(ProvidersTest, CreateRefusesUnsafeDomain) {
  // Each of these domains cannot be a settings key; the check comes before the plugin stores
  // anything.
  for (const char* d : {"", "..", "a|b", "a/b"})
    EXPECT_TRUE(
        commerr::Is(CreateProvider(c_, "n", d, false, "ldap", {}), ostelfuncs::ErrUnsafeKeyPart))
        << d;
  EXPECT_TRUE(ldap_->stored.empty());
}

TEST_F(ProvidersTest, CheckLeavesNothingBehind) {
  ASSERT_FALSE(CreateProvider(c_, "Staff", "a.test", false, "ldap",
                              {{"uris", "ldap://h"}, {"bind_user", "cn=u"}, {"pass", "pw"}}));
  std::string src = Only().SourceID;
  struct Case {
    const char* name;
    FormValues form;
    bool fail;
    std::string want_pass;
  } cases[] = {
      {"same target",
       {{"source_id", src}, {"uris", "ldap://h"}, {"bind_user", "cn=u"}},
       false,
       "pw"},
      {"other uris",
       {{"source_id", src}, {"uris", "ldap://evil"}, {"bind_user", "cn=u"}},
       true,
       ""},
      {"other user", {{"source_id", src}, {"uris", "ldap://h"}, {"bind_user", "cn=x"}}, false, ""},
      {"new provider", {{"uris", "ldap://h"}, {"bind_user", "cn=u"}}, false, ""},
      {"unknown id",
       {{"source_id", "ffffffffffffffffffffffffffffffff"},
        {"uris", "ldap://h"},
        {"bind_user", "cn=u"}},
       false,
       ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fail_check_ = tc.fail;
    EXPECT_EQ(bool(CheckSettings(c_, "ldap", tc.form)), tc.fail);
    const std::string& temp = tc.form["source_id"];
    // 37 is the 5 characters of "temp_" plus the 32 of a source id.
    ASSERT_EQ(temp.size(), 37u);
    EXPECT_EQ(temp.rfind("temp_", 0), 0u);
    // The temporary settings existed while the check ran; the size check below shows they were
    // deleted afterwards.
    EXPECT_TRUE(stored_at_check_);
    // A check that received no "pass" counts as an empty password.
    std::string pass = checked_.count("pass") ? std::any_cast<std::string>(checked_["pass"]) : "";
    EXPECT_EQ(pass, tc.want_pass);
    EXPECT_EQ(ldap_->stored.size(), 1u);  // only the real provider's settings
  }
}

TEST_F(ProvidersTest, PluginsPagesAndBlocks) {
  auto names = GetProviderPluginNamesDesc(c_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].first, "ldap");
  EXPECT_EQ(*GetPoviderDesc(c_, "ldap"), "LDAP");
  EXPECT_TRUE(ProviderWebExists(c_, "sql"));
  {
    journal::ScopedCapture cap;
    // A missing plugin gives false and writes a journal line, which the capture sees.
    EXPECT_FALSE(ProviderWebExists(c_, "none"));
    EXPECT_FALSE(cap.sink().Entries().empty());
  }
  ldap_->actions["get_check_block"] = [](const ctx::Context&,
                                         DoArgs& a) -> commerr::Result<std::any> {
    // Fails unless the block is asked for source id "s", so success shows that the id was passed
    // through.
    if (std::any_cast<std::string>(a["source_id"]) != "s") return commerr::Err(ErrFakeFailure);
    return std::any(osteltypes::ElementList{});
  };
  EXPECT_TRUE(GetCheckSettingsBlock(c_, "ldap", "s"));
  // A block that is not an ElementList is rejected as ErrUnknownResultType.
  sql_->actions["get_check_block"] = [](const ctx::Context&, DoArgs&) -> commerr::Result<std::any> {
    return std::any(true);
  };
  EXPECT_TRUE(
      commerr::Is(GetCheckSettingsBlock(c_, "sql", "s").error(), osteltypes::ErrUnknownResultType));
  EXPECT_TRUE(GetEmptyProviderSettings(c_, "ldap"));
  EXPECT_FALSE(DeleteSettings(c_, "ldap", "s"));
  // Deleting settings for an unknown plugin is an error.
  EXPECT_TRUE(DeleteSettings(c_, "none", "s"));
}

}  // namespace
}  // namespace plugins::actions::userdb
