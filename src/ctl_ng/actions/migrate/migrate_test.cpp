// The migration-mode save: its checks as one table, and what a save and a failed save leave
// in a real SQLite settings database.
#include "ctl_ng/actions/migrate/migrate.h"

#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "migration/migration.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ctl_ng::actions::migrate {
namespace {

using plaztk::htmlprobe::Doc;
using Lines = std::vector<std::string>;

// Copies of the page's messages, compared as exact strings.
constexpr const char* kVirtual = "Ошибка в виртуальном домене";
constexpr const char* kServers = "Ошибка в списке серверов";
constexpr const char* kEmails = "Ошибка в списке адресов локальных ящиков";

// The texts of one column of a table's body rows, trimmed.
Lines Cells(const Doc& d, int column) {
  Lines out;
  for (auto& s : d.Strings("//tbody/tr/td[" + std::to_string(column) + "]")) {
    // Spaces and newlines trimmed at both ends; an empty cell gives "".
    size_t b = s.find_first_not_of(" \n"), e = s.find_last_not_of(" \n");
    out.push_back(b == std::string::npos ? "" : s.substr(b, e - b + 1));
  }
  return out;
}

TEST(MigrateCheckSaveTest, ChecksAndKeptLines) {
  struct Case {
    const char* name;
    const char* virtualDomain;
    const char* servers;
    const char* emails;
    const char* message;  // "" when the save passes
    Lines keptServers;
    Lines keptEmails;
    // The virtual domain CheckSave fills in, defaulting to the cases' "v.test".
    const char* storedVirtual = "v.test";
  } cases[] = {
      {"server forms",
       "v.test",
       "old.test\nold.test:2525\n192.0.2.1:25\n[2001:db8::1]\n[2001:db8::1]:25\n2001:db8::1",
       "",
       "",
       {"old.test", "old.test:2525", "192.0.2.1:25", "[2001:db8::1]", "[2001:db8::1]:25"},
       {}},
      {"empty middle line dropped",
       "v.test",
       "a.test\n\n  \nb.test",
       "",
       "",
       {"a.test", "b.test"},
       {}},
      {"only a bare IPv6 address", "v.test", "2001:db8::1", "", kServers, {}, {}},
      {"no letter or digit in the servers", "v.test", " : \n-", "", kServers, {}, {}},
      {"mailbox lines",
       "v.test",
       "old.test",
       "Bob@A.test\nbob@a.test\nann@b.test\nAnn Smith <Ann@A.TEST>\nnot an address\n@\nx@a.test@y",
       "",
       {"old.test"},
       {"bob@a.test", "ann smith <ann@a.test>"}},
      {"no mailbox line survives",
       "v.test",
       "old.test",
       "ann@b.test\nnonsense",
       kEmails,
       {"old.test"},
       {}},
      {"virtual domain lower-cased", "  V.Test ", "old.test", "", "", {"old.test"}, {}, "v.test"},
      {"virtual domain in Cyrillic letters",
       "Пример.рф",
       "old.test",
       "",
       "",
       {"old.test"},
       {},
       "пример.рф"},
      {"virtual domain of punctuation", "-.-", "old.test", "", kVirtual, {}, {}, "-.-"},
      {"virtual domain with a slash", "a/b", "old.test", "", kVirtual, {}, {}, "a/b"},
      {"virtual domain with a bar", "a|b", "old.test", "", kVirtual, {}, {}, "a|b"},
      {"virtual domain empty", "", "old.test", "", kVirtual, {}, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SaveInput in = CheckSave("a.test", tc.virtualDomain, tc.servers, tc.emails);
    EXPECT_EQ(in.message, tc.message);
    EXPECT_EQ(in.virtualDomain, tc.storedVirtual);
    // Servers are compared only where their check was reached and passed: on success or a mailbox
    // failure.
    if (in.message.empty() || in.message == kEmails) {
      EXPECT_EQ(in.otherServers, tc.keptServers);
    }
    if (in.message.empty()) {
      EXPECT_EQ(in.localEmails, tc.keptEmails);
    }
  }
  // A domain posted with capitals still keeps its own mailbox lines, lower-cased, and drops other
  // domains'.
  EXPECT_EQ(CheckSave("A.Test", "v", "old.test", "U@a.test\nu@b.test").localEmails,
            Lines{"u@a.test"});
}

class MigratePagesTest : public ::testing::Test {
 protected:
  MigratePagesTest() {
    // Two local domains with storage records, and migration mode switched on.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(env_.c, {"a.test", "maildirStorage", "Maildir"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(env_.c, {"b.test", "maildirStorage", "Maildir"}));
    EXPECT_FALSE(env_.settings().Srv->MigrationMode.Set(env_.c, true));
  }
  std::string Do(const std::string& action, plaztk::elements::Params p) {
    structs::Session s;
    auto r = actions::Do(env_.c, s, action, p);
    EXPECT_TRUE(r) << action;
    if (!r) return {};
    // Title, block and controls as one string for Doc to query.
    std::string out = r->Title + "\n" + (r->Block ? r->Block->Html(0) : "");
    for (const auto& el : r->Controls) out += el ? el->Html(0) : "";
    return out;
  }
  // Reads a raw settings key, to see what a save left behind.
  std::string Str(const std::string& key) { return *env_.db().GetString(env_.c, key); }

  ostel_testing::PassEnv env_;
};

TEST_F(MigratePagesTest, SaveStoresAndAFailedCheckKeepsTheRightValues) {
  // Add mode: the message above the form, the typed values and the chosen domain kept.
  Doc added(Do("migration_save", {{"mail_domain", "b.test"},
                                  {"add", "true"},
                                  {"virtual_domain", "<v>"},
                                  {"other_servers", "2001:db8::1"},
                                  {"local_emails", "x@b.test"}}));
  // A bare IPv6 server line is refused, so the add form comes back with its message.
  EXPECT_EQ(added.String("//div[@role='alert']"), kServers);
  EXPECT_EQ(added.String("//option[@selected]/@value"), "b.test");
  EXPECT_EQ(added.String("//input[@name='virtual_domain']/@value"), "<v>");
  EXPECT_EQ(added.String("//textarea[@name='other_servers']"), "2001:db8::1");
  EXPECT_EQ(added.String("//input[@name='add']/@value"), "true");
  // The refused save enabled nothing.
  EXPECT_FALSE(migration::EnabledForDom(env_.c, "b.test"));

  Doc list(Do("migration_save", {{"mail_domain", "a.test"},
                                 {"add", "true"},
                                 {"virtual_domain", "Old.Test"},
                                 {"other_servers", "mx.a.test:25\n\nmx2.a.test"},
                                 {"local_emails", "u@a.test\nU@A.test"}}));
  // After a good save the list shows the domain, its lower-cased virtual domain and one mailbox,
  // since the repeated address counts once.
  EXPECT_EQ(Cells(list, 1), (Lines{"a.test"}));
  EXPECT_EQ(Cells(list, 2), (Lines{"old.test"}));
  EXPECT_EQ(Cells(list, 3), (Lines{"1"}));
  // The empty middle line is not stored.
  EXPECT_EQ(*migration::GetOtherServers(env_.c, "a.test"), (Lines{"mx.a.test:25", "mx2.a.test"}));

  // Edit mode: a failed check shows the stored values with the message.
  Doc edited(Do("migration_save", {{"mail_domain", "a.test"},
                                   {"virtual_domain", "new.test"},
                                   {"other_servers", "mx.a.test"},
                                   {"local_emails", "nobody@elsewhere.test"}}));
  // In edit mode a refused save shows the stored virtual domain "old.test", not the typed
  // "new.test".
  EXPECT_EQ(edited.String("//div[@role='alert']"), kEmails);
  EXPECT_EQ(edited.String("//input[@name='virtual_domain']/@value"), "old.test");
  EXPECT_EQ(edited.String("//input[@name='mail_domain']/@value"), "a.test");
  EXPECT_EQ(edited.Count("//input[@name='add']"), 0u);

  // A changed virtual domain leaves no reverse mapping of the old one.
  Do("migration_save",
     {{"mail_domain", "a.test"}, {"virtual_domain", "new.test"}, {"other_servers", "mx.a.test"}});
  // The reverse key points from the new virtual domain to the domain, and the old one's is empty.
  EXPECT_EQ(Str("MigrationMode|Virtual2Dom|new.test"), "a.test");
  EXPECT_EQ(Str("MigrationMode|Virtual2Dom|old.test"), "");
  EXPECT_EQ(*migration::CountLocalEmails(env_.c, "a.test"), 0);
}

}  // namespace
}  // namespace ctl_ng::actions::migrate
