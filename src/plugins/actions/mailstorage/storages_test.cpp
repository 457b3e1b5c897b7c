/*
 * Tests the mail-storage facades in a PassEnv that holds two fake storage plugins, "pg" and "md".
 * pg's "check" action records the arguments it receives and whether its temporary settings exist
 * at that moment, and it fails on demand. The cases cover creation, duplicates, password keeping
 * and removal, refused names, settings checks that must leave no settings behind, and console
 * pages and check blocks.
 */
#include "plugins/actions/mailstorage/storages.h"

#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::mailstorage {
namespace {

using osteltypes::DoArgs;
using osteltypes::ErrMailStorageNoSuchStorage;
using osteltypes::FormValues;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeStorage;
using ostel_testing::PassEnv;

class StoragesTest : public ::testing::Test {
 protected:
  StoragesTest() {
    pg_->desc = "PostgreSQL storage";
    pg_->empty_rows = {{1, "host", "Host", ""}, {1, "user", "User", ""}, {2, "pass", "Pass", ""}};
    // The argument map is copied into checked_ so the test can inspect what CheckSettings passed.
    // fail_check_ makes the action fail after that recording.
    pg_->actions["check"] = [this](const ctx::Context&, DoArgs& a) -> commerr::Result<std::any> {
      checked_ = a;
      // The plugin tests what is stored under the temporary name.
      stored_at_check_ = pg_->stored.count(std::any_cast<std::string>(a["mail_domain"])) == 1;
      if (fail_check_) return commerr::Err(ErrFakeFailure);
      return std::any();
    };
  }
  // A failed registry read marks the test failed but still returns an empty list, so callers can
  // keep comparing.
  std::vector<std::string> Domains() {
    std::vector<std::string> out;
    auto list = ostelfuncs::GetMailStorages(c_);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& s : *list) out.push_back(s.MailDomain);
    return out;
  }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  // Members initialize in declaration order. env_ must precede c_, which refers to env_.c, and the
  // plugins that are added to env_.
  std::shared_ptr<FakeStorage> pg_ = env_.Add(std::make_shared<FakeStorage>("pg"));
  std::shared_ptr<FakeStorage> md_ = env_.Add(std::make_shared<FakeStorage>("md"));
  DoArgs checked_;
  bool stored_at_check_ = false;
  bool fail_check_ = false;
};

TEST_F(StoragesTest, CreateSaveRemove) {
  FormValues form{{"host", "db"}, {"user", "u"}, {"pass", "secret"}};
  ASSERT_FALSE(CreateStorage(c_, "a.test", "pg", form));
  auto rec = ostelfuncs::GetMailStorage(c_, "a.test");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->PluginName, "pg");
  EXPECT_EQ(rec->PluginDesc, "PostgreSQL storage");
  EXPECT_EQ(pg_->stored["a.test"]["pass"], "secret");
  EXPECT_TRUE(*MailStorageDomainExists(c_, "a.test"));
  // Domain lookup is case-sensitive.
  EXPECT_FALSE(*MailStorageDomainExists(c_, "A.test"));

  // Again: nothing written, the shared value untraced.
  pg_->ClearCalls();
  // EXPECT_EQ holds only because the duplicate error comes back untraced.
  EXPECT_EQ(CreateStorage(c_, "a.test", "pg", form), ErrPluginsMailStorageDomainExists);
  // The call log was cleared just before, so any SetSettings here would come from the refused
  // second create.
  EXPECT_TRUE(pg_->CallsOf("SetSettings").empty());

  // A password posted empty keeps the stored one; a typed one replaces it.
  ASSERT_FALSE(SaveStorageSettings(c_, "a.test", "pg", {{"host", "db2"}, {"pass", ""}}));
  EXPECT_EQ(pg_->stored["a.test"]["pass"], "secret");
  EXPECT_EQ(pg_->stored["a.test"]["host"], "db2");
  ASSERT_FALSE(SaveStorageSettings(c_, "a.test", "pg", {{"pass", "new"}}));
  EXPECT_EQ(pg_->stored["a.test"]["pass"], "new");
  auto loaded = LoadStorageSettings(c_, "pg", "a.test");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 3u);

  // Removal with another plugin's name deletes nothing at all.
  EXPECT_TRUE(commerr::Is(RemoveStorage(c_, "md", "a.test"), ErrNoSuchMailDomain));
  EXPECT_EQ(Domains(), std::vector<std::string>{"a.test"});
  EXPECT_TRUE(md_->CallsOf("DelSettings").empty());
  EXPECT_TRUE(commerr::Is(RemoveStorage(c_, "pg", "b.test"), ErrMailStorageNoSuchStorage));
  ASSERT_FALSE(RemoveStorage(c_, "pg", "a.test"));
  EXPECT_TRUE(Domains().empty());
  EXPECT_EQ(pg_->stored.count("a.test"), 0u);
}

TEST_F(StoragesTest, CreateRefusesUnsafeNamesAndUnknownPlugins) {
  // Covers the empty name, dot names, path and pipe separators, and an embedded newline.
  for (const char* d : {"", ".", "..", "a/b", "a|b", "a\nb"}) {
    EXPECT_TRUE(commerr::Is(CreateStorage(c_, d, "pg", {}), ostelfuncs::ErrUnsafeKeyPart)) << d;
  }
  // An unknown plugin name fails, and neither a record nor pg settings are left behind.
  EXPECT_TRUE(CreateStorage(c_, "x.test", "nope", {}));
  EXPECT_TRUE(Domains().empty());
  EXPECT_TRUE(pg_->stored.empty());
}

TEST_F(StoragesTest, CheckLeavesNothingBehind) {
  ASSERT_FALSE(CreateStorage(c_, "a.test", "pg", {{"host", "db"}, {"user", "u"}, {"pass", "pw"}}));
  // "same target" posts the stored host and user with no password, so the stored "pw" reaches
  // check. "other host" changes the host, so the password stays empty. "typed" sends its own
  // password. "new domain" posts no mail_domain, and its check is made to fail.
  struct Case {
    const char* name;
    FormValues form;
    bool fail;
    std::string want_pass;
  } cases[] = {
      {"same target", {{"mail_domain", "a.test"}, {"host", "db"}, {"user", "u"}}, false, "pw"},
      {"other host", {{"mail_domain", "a.test"}, {"host", "evil"}, {"user", "u"}}, false, ""},
      {"typed", {{"mail_domain", "a.test"}, {"host", "evil"}, {"pass", "t"}}, false, "t"},
      {"new domain", {{"host", "db"}, {"user", "u"}}, true, ""},
  };
  std::string last_temp;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fail_check_ = tc.fail;
    // Read before the call, because CheckSettings replaces "mail_domain" with the temporary name.
    std::string orig = tc.form.count("mail_domain") ? tc.form["mail_domain"] : "";
    Error err = CheckSettings(c_, "pg", tc.form);
    EXPECT_EQ(bool(err), tc.fail);
    const std::string& temp = tc.form["mail_domain"];
    // 37 characters is the five of "temp_" plus 32 hex digits.
    ASSERT_EQ(temp.size(), 37u);
    EXPECT_EQ(temp.rfind("temp_", 0), 0u);
    EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // Each check must use a fresh temporary name.
    EXPECT_NE(temp, last_temp);
    last_temp = temp;
    EXPECT_EQ(tc.form["orig_mail_domain"], orig);
    // The plugin must have found the form stored under the temporary name when check ran.
    EXPECT_TRUE(stored_at_check_);
    std::string pass = checked_.count("pass") ? std::any_cast<std::string>(checked_["pass"]) : "";
    EXPECT_EQ(pass, tc.want_pass);
    EXPECT_EQ(std::any_cast<std::string>(checked_["orig_mail_domain"]), orig);
    // Only the real domain's settings remain, unchanged.
    EXPECT_EQ(pg_->stored.size(), 1u);
    EXPECT_EQ(pg_->stored["a.test"]["pass"], "pw");
  }
  EXPECT_EQ(Domains(), std::vector<std::string>{"a.test"});
}

TEST_F(StoragesTest, PagesAndBlocks) {
  auto names = GetProviderPluginNamesDesc(c_);
  ASSERT_EQ(names.size(), 2u);
  // Sorted by name, "md" comes before "pg".
  EXPECT_EQ(names[0].first, "md");
  EXPECT_TRUE(StorageWebExists(c_, "pg"));
  {
    // The capture shows that the missing plugin left a debug line.
    journal::ScopedCapture cap;
    EXPECT_FALSE(StorageWebExists(c_, "nope"));
    EXPECT_FALSE(cap.sink().Entries().empty());
  }
  auto page = Web(c_, "pg", "a.test", "show", {});
  ASSERT_TRUE(page);
  // The fake's page value is the plugin, domain and action joined by "|".
  EXPECT_EQ(std::any_cast<std::string>(*page), "pg|a.test|show");
  pg_->actions["get_check_block"] = [](const ctx::Context&, DoArgs&) -> commerr::Result<std::any> {
    return std::any(osteltypes::ElementList{});
  };
  EXPECT_TRUE(GetCheckSettingsBlock(c_, "pg", "a.test"));
  md_->actions["get_check_block"] = [](const ctx::Context&, DoArgs&) -> commerr::Result<std::any> {
    return std::any(std::string("<b>"));
  };
  // md returns a string instead of an ElementList, which the facade rejects as an unknown result
  // type.
  EXPECT_TRUE(commerr::Is(GetCheckSettingsBlock(c_, "md", "a.test").error(),
                          osteltypes::ErrUnknownResultType));
  EXPECT_EQ(*GetStorageDesc(c_, "pg"), "PostgreSQL storage");
}

}  // namespace
}  // namespace plugins::actions::mailstorage
