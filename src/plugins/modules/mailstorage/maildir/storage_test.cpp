/*
 * Tests of the Maildir storage plugin, run through its public calls on the MaildirTest fixture:
 * the empty settings form and its defaults, how a smart host's password is kept out of what is
 * shown and dumped, refusal of unparsable quotas and of unserved or unsafe domains, the mailbox
 * count, the rules files and system folders, the "check" probe, and the daily sent counters and
 * deleted-message counts. Each test reads results back through the same plugin, or through the
 * file system under root, rather than through internal state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "libs/helpers/imap_utf7.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/maildir/actions.h"
#include "plugins/modules/mailstorage/maildir/test_env.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir::testing {
namespace {

using osteltypes::DoArgs;
using osteltypes::SettingsDescriptor;
using osteltypes::Text;

// Column 1 of a settings row is its key and column 3 its value, either a string or an int64 that
// is returned as decimal text. A key that is not in the rows yields "?", so a missing setting
// fails the comparison instead of crashing the test.
std::string Value(const SettingsDescriptor& rows, const std::string& key) {
  for (const auto& r : rows)
    if (*r[1].get<std::string>() == key) {
      if (auto* s = r[3].get<std::string>()) return *s;
      return std::to_string(*r[3].get<int64_t>());
    }
  return "?";
}

// The empty form has exactly ten rows. Its last row carries the integer minimum in column 0 and 5
// in column 4.
TEST_F(MaildirTest, EmptyFormHasTheDefaults) {
  auto rows = plugin->GetEmptySettings(c());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ(Value(*rows, "MailDirRoot"), "/var/mail");
  EXPECT_EQ(Value(*rows, "dfTrash"), "Корзина");
  EXPECT_EQ(Value(*rows, "smart_host"), "");
  EXPECT_EQ(Value(*rows, "DefaultUserQuota"), "51200");
  EXPECT_EQ(Value(*rows, "TrashAdditionalQuota"), "100");
  EXPECT_EQ(Value(*rows, "QuotaNotifyThreshold"), "90");
  EXPECT_EQ(*rows->back()[0].get<int64_t>(), osteltypes::kSettingIntMin);
  EXPECT_EQ(*rows->back()[4].get<int64_t>(), 5);
}

// A smart host is written "user:pass@host:port". It is shown without its password, so saving the
// shown text back, or a host with no user part, must keep the stored password "p".
TEST_F(MaildirTest, SmartHostKeepsItsPasswordOutOfTheForm) {
  auto form = DomainForm(root);
  auto save = [&](const std::string& sh) {
    form["smart_host"] = sh;
    return plugin->SetSettings(c(), "example.test", form);
  };
  ASSERT_FALSE(save("u:p@relay.test:2525"));
  auto sh = plugin->GetSmartHost(c(), "example.test");
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->Host, "relay.test");
  EXPECT_EQ((*sh)->Port, 2525);
  EXPECT_EQ((*sh)->User, "u");
  EXPECT_EQ((*sh)->Pass, "p");
  std::string shown = Value(*plugin->GetSettings(c(), "example.test"), "smart_host");
  EXPECT_EQ(shown, "u@relay.test:2525");
  ASSERT_FALSE(save(shown));
  ASSERT_FALSE(save("other.test:25"));
  sh = plugin->GetSmartHost(c(), "example.test");
  EXPECT_EQ((*sh)->Host, "other.test");
  EXPECT_EQ((*sh)->Pass, "p");
  for (std::string bad : {"relay.test", "relay.test:x"}) {
    EXPECT_TRUE(save(bad)) << bad;
    EXPECT_EQ((*plugin->GetSmartHost(c(), "example.test"))->Host, "relay.test");
  }
  // An empty value removes the smart host, and GetSmartHost then gives an empty pointer rather
  // than an error.
  ASSERT_FALSE(save(""));
  EXPECT_FALSE(*plugin->GetSmartHost(c(), "example.test"));
  // The dumped configuration never holds the password.
  ASSERT_FALSE(save("u:p@relay.test:2525"));
  auto cfg = plugin->Do(c(), "get_config", {{"mail_domain", Text("example.test")}});
  ASSERT_TRUE(cfg);
  auto j = std::any_cast<nlohmann::ordered_json>(*cfg);
  EXPECT_EQ(j["SmartHost"]["Pass"], "");
  EXPECT_EQ(j["SmartHost"]["User"], "u");
}

// The refused text is quoted with its quote and newline escaped, so the error text stays on one
// line.
TEST_F(MaildirTest, QuotaThatIsNoNumberIsRefusedWithItsTextQuoted) {
  auto form = DomainForm(root);
  form["DefaultUserQuota"] = "5\"1\n";
  commerr::Error err = plugin->SetSettings(c(), "example.test", form);
  ASSERT_TRUE(err);
  EXPECT_EQ(commerr::UnTrace(err).Text(), "strconv.Atoi: parsing \"5\\\"1\\n\": invalid syntax");
}

// An unserved domain is refused by every call, and none of them creates its directory under root.
// The domain "../evil" is refused when saved.
TEST_F(MaildirTest, DomainsNotServedAreRefused) {
  EXPECT_TRUE(commerr::Is(plugin->GetDefaultQuota(c(), "other.test").error(), ErrUnknownDomain));
  EXPECT_TRUE(commerr::Is(plugin->GetSmartHost(c(), "other.test").error(), ErrUnknownDomain));
  auto inbox = plugin->GetInbox(c(), "other.test", "user");
  ASSERT_FALSE(inbox);
  EXPECT_NE(inbox.error().Text().find("unknown mail domain other.test"), std::string::npos);
  EXPECT_FALSE(fs::exists(root + "/other.test"));
  EXPECT_TRUE(plugin->DelSettings(c(), "other.test"));
  EXPECT_TRUE(plugin->SetSettings(c(), "../evil", DomainForm(root)));
  EXPECT_EQ(*plugin->GetDefaultQuota(c(), "example.test"), 51200);
  // A stored threshold of 0 reads as 90.
  ASSERT_FALSE(env.db().SetInt(c(), DomainKey(sdbPluginRoot(), "example.test",
                                              "QuotaNotifyThreshold"), 0));
  EXPECT_EQ(Value(*plugin->GetSettings(c(), "example.test"), "QuotaNotifyThreshold"), "90");
  auto t = plugin->Do(c(), "get_quota_threshold_percents", {{"mail_domain", Text("example.test")}});
  EXPECT_EQ(std::any_cast<osteltypes::Integer>(*t), 90);
  // Once the domain's settings are deleted, its inbox can no longer be opened.
  ASSERT_FALSE(plugin->DelSettings(c(), "example.test"));
  EXPECT_FALSE(plugin->GetInbox(c(), "example.test", "user"));
  EXPECT_TRUE(commerr::Is(plugin->Do(c(), "no_such", {}).error(), osteltypes::ErrDoActionNotFound));
}

// Only directory entries count: here a, b and the symlink to a give 3, while the rules file is
// skipped. A symlink to a missing target cannot be examined, so the whole count fails.
TEST_F(MaildirTest, MailboxCountTakesDirectoriesOnly) {
  EXPECT_EQ(*plugin->GetMboxCount(c(), "example.test"), 0u);
  EXPECT_TRUE(fs::is_directory(root + "/example.test"));
  Inbox("a");
  Inbox("b");
  std::ofstream(root + "/example.test/ostel_rules.json") << "[]";
  fs::create_directory_symlink(root + "/example.test/a", root + "/example.test/link");
  EXPECT_EQ(*plugin->GetMboxCount(c(), "example.test"), 3u);
  fs::create_directory_symlink(root + "/nowhere", root + "/example.test/broken");
  EXPECT_FALSE(plugin->GetMboxCount(c(), "example.test"));
}

TEST_F(MaildirTest, GlobalRulesFilesAndSystemFolders) {
  const DoArgs dom = {{"mail_domain", Text("example.test")}};
  auto rules = plugin->Do(c(), "get_parsed_global_rules", dom);
  ASSERT_TRUE(rules) << rules.error().Text();
  EXPECT_TRUE(std::any_cast<osteltypes::RecordList<osteltypes::RuleStruct>>(*rules).empty());
  // Reading the rules for the first time leaves the file with mode 0600.
  EXPECT_EQ(Mode(root + "/example.test/ostel_rules.json"), 0600u);
  auto rule = std::make_shared<osteltypes::RuleStruct>();
  rule->Name = "out";
  DoArgs save = dom;
  save["rules"] = osteltypes::RecordList<osteltypes::RuleStruct>{rule};
  // Outgoing rules are kept apart from incoming ones: after this save the incoming list is still
  // empty.
  ASSERT_TRUE(plugin->Do(c(), "save_outgoing_global_rules", save));
  auto back = plugin->Do(c(), "get_parsed_outgoing_global_rules", dom);
  auto list = std::any_cast<osteltypes::RecordList<osteltypes::RuleStruct>>(*back);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Name, "out");
  EXPECT_TRUE(std::any_cast<osteltypes::RecordList<osteltypes::RuleStruct>>(
                  *plugin->Do(c(), "get_parsed_global_rules", dom))
                  .empty());

  // There are six system folders, INBOX first, and the spam folder's name is given in modified
  // UTF-7.
  auto folders = std::any_cast<osteltypes::TextList>(*plugin->Do(c(), "get_system_folders", dom));
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(folders[0], "INBOX");
  EXPECT_TRUE(std::count(folders.begin(), folders.end(), helpers::ToImap4Utf7("Спам")));
  for (const char* a : {"have_shared_folders", "recovery_is_enabled"})
    EXPECT_FALSE(std::any_cast<bool>(*plugin->Do(c(), a, dom))) << a;
}

// "check" writes a probe file named temp.file in the root and removes it again. A directory
// standing at that name makes the probe fail, and the error names the path.
TEST_F(MaildirTest, CheckProbesTheRootAndLeavesNothing) {
  const DoArgs dom = {{"mail_domain", Text("example.test")}};
  ASSERT_TRUE(plugin->Do(c(), "check", dom));
  EXPECT_FALSE(fs::exists(root + "/temp.file"));
  fs::create_directories(root + "/temp.file");
  auto r = plugin->Do(c(), "check", dom);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(root + "/temp.file is a directory"), std::string::npos);
}

TEST_F(MaildirTest, DailyCountersAndDeletedCountThroughActions) {
  auto count = [&](const std::string& email, const char* type) {
    auto r = plugin->Do(c(), "get_daily_sent_msg_count",
                        {{"mail_domain", Text("example.test")}, {"email", Text(email)},
                         {"type", Text(type)}});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::any_cast<osteltypes::Integer>(*r) : -1;
  };
  auto inc = [&](int64_t internal, int64_t external) {
    return plugin->Do(c(), "inc_daily_sent_msg_count",
                      {{"mail_domain", Text("example.test")},
                       {"email", Text("Bob@Example.test")},
                       {"internal_count", osteltypes::Integer(internal)},
                       {"external_count", osteltypes::Integer(external)}});
  };
  // The address is given mixed-case but is read back lower-case, and by its local part alone.
  ASSERT_TRUE(inc(2, 3));
  EXPECT_EQ(count("bob@example.test", "internal_count"), 2);
  EXPECT_EQ(count("bob", "external_count"), 3);
  // Counting a sender creates that mailbox's .maildir directory.
  EXPECT_TRUE(fs::exists(root + "/example.test/bob/.maildir"));
  Inbox("carol");
  ASSERT_TRUE(plugin->Do(c(), "reset_daily_sent_msg_count", {{"mail_domain", Text("example.test")}}));
  EXPECT_EQ(count("bob", "external_count"), 0);
  // The counters' kept connection follows the file: a mailbox removed and made again
  // counts from zero in its new file.
  ASSERT_TRUE(inc(1, 0));
  EXPECT_EQ(count("bob", "internal_count"), 1);
  // With the mailbox removed, the next increment starts a new file, so the internal count starts
  // again from 0.
  fs::remove_all(root + "/example.test/bob");
  ASSERT_TRUE(inc(0, 4));
  EXPECT_EQ(count("bob", "internal_count"), 0);
  EXPECT_EQ(count("bob", "external_count"), 4);
  // Sessions of one sender at once: their amounts are committed together, none is lost.
  {
    // The jthreads join when this scope ends. Eight threads of 25 calls of (1, 2) add 200 to the
    // internal count of 0, and 400 to the external count of 4, giving 404.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([&] {
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(inc(1, 2));
      });
  }
  EXPECT_EQ(count("bob", "internal_count"), 200);
  EXPECT_EQ(count("bob", "external_count"), 404);

  auto inbox = Inbox();
  Append(*inbox, "a", {"\\Deleted"});
  auto spam = inbox->GetFolder(c(), helpers::ToImap4Utf7("Спам"));
  Append(**spam, "b", {"\\Deleted"});
  Append(**spam, "c", {"\\Deleted"});
  // The INBOX path matches in any case; the counts are the messages appended with \Deleted in each
  // folder.
  for (auto [path, want] : {std::pair<std::string, uint64_t>{"InBoX", 1},
                            {helpers::ToImap4Utf7("Спам"), 2}}) {
    auto r = plugin->Do(c(), "get_deleted_msg_count",
                        {{"mail_domain", Text("example.test")}, {"local_part", Text("user")},
                         {"path", Text(path)}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(std::any_cast<osteltypes::Count>(*r), want) << path;
  }
  // A path that cannot be a safe folder name makes the action fail.
  EXPECT_FALSE(plugin->Do(c(), "get_deleted_msg_count",
                          {{"mail_domain", Text("example.test")}, {"local_part", Text("user")},
                           {"path", Text("../x")}}));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::testing
