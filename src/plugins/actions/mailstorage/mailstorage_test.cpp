/*
 * Tests the mail-storage lookup facades against two fake storage plugins kept in a test settings
 * database: "pgStorage" serves Example.ORG and "maildirStorage" serves b.test. The Get* facades
 * resolve a domain without regard to case. The lower-level getPluginByMailDomain and the
 * named-action facades match the domain byte for byte. Each fake records its calls, so tests can
 * check which plugin was asked and with what arguments. Other tests close the database or swap the
 * plugin pool to reach the failure paths.
 */
#include "plugins/actions/mailstorage/mailstorage.h"

#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "migration/migration.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::mailstorage {
namespace {

using osteltypes::ErrDoActionNotFound;
using osteltypes::ErrMailStorageNoSuchStorage;
using osteltypes::ErrUnknownResultType;
using osteltypes::testing::FakeStorage;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

// The members are built in declaration order, so env_ exists before c_ refers into it, and both
// fakes are added before the constructor body writes the domain records that name them.
class MailstorageTest : public ::testing::Test {
 protected:
  MailstorageTest() {
    // The order of these two records sets the registry indices the index test relies on:
    // Example.ORG is 0 and b.test is 1.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"Example.ORG", "pgStorage", "PostgreSQL"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"b.test", "maildirStorage", "Maildir"}));
  }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  // Add hands back the same pointer, so the test keeps a handle to set answers on the fake and to
  // read its recorded calls.
  std::shared_ptr<FakeStorage> pg_ = env_.Add(std::make_shared<FakeStorage>("pgStorage"));
  std::shared_ptr<FakeStorage> md_ = env_.Add(std::make_shared<FakeStorage>("maildirStorage"));
};

TEST_F(MailstorageTest, FindsStoragesByDomainWithoutRegardToCase) {
  // All three spellings find the one record. The returned MailDomain keeps the stored spelling,
  // not the spelling of the query.
  for (const char* d : {"Example.ORG", "example.org", "EXAMPLE.ORG"}) {
    auto s = GetStorageByDomain(c_, d);
    ASSERT_TRUE(s) << d;
    EXPECT_EQ(s->MailDomain, "Example.ORG");
    EXPECT_EQ(s->PluginName, "pgStorage");
  }
  auto none = GetStorageByDomain(c_, "c.test");
  ASSERT_FALSE(none);
  // Compared with EXPECT_EQ rather than commerr::Is, so this lookup returns the bare sentinel.
  // GetStorageByEmail, by contrast, returns it traced.
  EXPECT_EQ(none.error(), ErrMailStorageNoSuchStorage);  // untraced, comparable
  // The Do facades match the domain byte for byte.
  auto exact = getPluginByMailDomain(c_, "Example.ORG");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->get(), static_cast<osteltypes::MailstoragePlugin*>(pg_.get()));
  // The same domain in other case is not found here, because this lookup compares bytes.
  auto other_case = getPluginByMailDomain(c_, "example.org");
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(commerr::Is(other_case.error(), ErrPluginForDomainNotFound));
  EXPECT_EQ(commerr::UnTrace(other_case.error()).Text(), "plugin for domain not found");
}

TEST_F(MailstorageTest, DomainListedTwiceTakesTheLastRecordAndEmptyNameFails) {
  // Written under raw keys as an older node might have left them.
  ASSERT_FALSE(env_.db().StrListAppend(c_, "MailStorages", "b.test"));
  // A record with an empty plugin name counts as "not found" instead of leading to a plugin lookup
  // by an empty name.
  ASSERT_FALSE(ostelfuncs::SetMailStorage(c_, {"empty.test", "", ""}));
  EXPECT_TRUE(getPluginByMailDomain(c_, "b.test"));
  EXPECT_TRUE(
      commerr::Is(getPluginByMailDomain(c_, "empty.test").error(), ErrPluginForDomainNotFound));
}

TEST_F(MailstorageTest, StorageByEmail) {
  struct Case {
    const char* address;
    // A null domain marks a case that must fail with ErrInvalidEmail.
    const char* domain;  // nullptr: "invalid email"
  } cases[] = {
      {"bob@example.org", "Example.ORG"},
      {"  bob@B.test\t", "b.test"},
      {"a@b.test@example.org", "b.test"},
      {"bob@", nullptr},
      {"bob@@b.test", nullptr},
      {"bob", nullptr},
      {"", nullptr},
  };
  for (const auto& tc : cases) {
    auto s = GetStorageByEmail(c_, tc.address);
    if (tc.domain) {
      ASSERT_TRUE(s) << tc.address;
      EXPECT_EQ(s->MailDomain, tc.domain);
    } else {
      ASSERT_FALSE(s) << tc.address;
      EXPECT_TRUE(commerr::Is(s.error(), ErrInvalidEmail)) << tc.address;
    }
  }
  // A well-formed address whose domain has no storage fails with NoSuchStorage, and on this path
  // the error is traced.
  auto foreign = GetStorageByEmail(c_, "x@c.test");
  EXPECT_TRUE(commerr::Is(foreign.error(), ErrMailStorageNoSuchStorage));
  EXPECT_TRUE(commerr::IsTracedError(foreign.error()));
}

TEST_F(MailstorageTest, StorageByIndexAndLocalDomains) {
  EXPECT_EQ(GetStorageByIdx(c_, 0)->MailDomain, "Example.ORG");
  EXPECT_EQ(GetStorageByIdx(c_, 1)->MailDomain, "b.test");
  // With two records, index 2 is one past the end, -1 is negative, and INT64_MAX is far beyond the
  // end. All three give ErrNoStorageWithIndex.
  for (int64_t bad : {int64_t{2}, int64_t{-1}, INT64_MAX})
    EXPECT_TRUE(commerr::Is(GetStorageByIdx(c_, bad).error(), ErrNoStorageWithIndex)) << bad;
  // The stored spellings come back in registry order.
  EXPECT_EQ(*GetLocalDomains(c_), (StrList{"Example.ORG", "b.test"}));
  EXPECT_EQ(GetStorageList(c_)->size(), 2u);

  struct Case {
    const char* address;
    bool local;
  } cases[] = {{"BOB@B.TEST", true},
               {"bob@b.test@x", true},
               {"bob@example.org", true},
               {"bob@EXAMPLE.org", true},
               {"bob@c.test", false}};
  for (const auto& tc : cases) {
    auto r = MboxIsLocal(c_, tc.address);
    ASSERT_TRUE(r) << tc.address;
    EXPECT_EQ(*r, tc.local) << tc.address;
  }
  // An address with no '@' is an error rather than a plain false.
  EXPECT_TRUE(commerr::Is(MboxIsLocal(c_, "nobody").error(), ErrInvalidEmail));
}

TEST(MailstorageEmpty, EmptyRegistry) {
  PassEnv env;
  EXPECT_TRUE(GetLocalDomains(env.c)->empty());
  // The total is a value paired with an error flag rather than a Result, so a sum can carry a
  // value and a failure at once. With no storages the total is 0 with no error.
  auto total = GetUsedMailboxCountTotal(env.c);
  EXPECT_EQ(total.value, 0);
  EXPECT_FALSE(total.err);
  EXPECT_TRUE(commerr::Is(GetStorageByIdx(env.c, 0).error(), ErrNoStorageWithIndex));
}

TEST_F(MailstorageTest, RegistryUnreadable) {
  // With the database closed, each registry read fails.
  ASSERT_FALSE(env_.db().Close(c_));
  EXPECT_FALSE(GetLocalDomains(c_));
  // An unreadable registry shows up from the index lookup as the same out-of-range error.
  EXPECT_TRUE(commerr::Is(GetStorageByIdx(c_, 0).error(), ErrNoStorageWithIndex));
  auto s = GetStorageByDomain(c_, "b.test");
  ASSERT_FALSE(s);
  // The domain lookup's read failure is a different error from NoSuchStorage, so callers can tell
  // "unreadable" from "absent".
  EXPECT_FALSE(commerr::Is(s.error(), ErrMailStorageNoSuchStorage));
}

TEST_F(MailstorageTest, InboxGetsDomainThenLocalPart) {
  // The query is "EXAMPLE.org", yet the storage receives the stored "Example.ORG", domain first
  // and then the local part. Only pg_ is called.
  ASSERT_TRUE(GetInbox(c_, "alice", "EXAMPLE.org"));
  auto calls = pg_->CallsOf("GetInbox");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (StrList{"Example.ORG", "alice"}));
  EXPECT_TRUE(md_->CallsOf("GetInbox").empty());
  EXPECT_TRUE(commerr::Is(GetInbox(c_, "alice", "c.test").error(), ErrMailStorageNoSuchStorage));
}

TEST_F(MailstorageTest, Quotas) {
  pg_->default_quota["Example.ORG"] = 500;
  pg_->trash_quota["Example.ORG"] = 20;
  EXPECT_EQ(*GetDefaultQuota(c_, "bob@example.org"), 500);
  EXPECT_EQ(*GetTrashAdditionalQuota(c_, "bob@example.org"), 20);
  // md_ has no default_quota entry for b.test, so the fake fails and the facade passes the failure
  // on.
  EXPECT_FALSE(GetDefaultQuota(c_, "bob@b.test"));  // the storage fails for it
  EXPECT_FALSE(GetDefaultQuota(c_, "bob"));
  EXPECT_FALSE(GetTrashAdditionalQuota(c_, "bob@c.test"));

  // The threshold action gets the domain as the address writes it.
  pg_->actions["get_quota_threshold_percents"] =
      [](const auto&, auto&) -> commerr::Result<std::any> { return osteltypes::Integer{85}; };
  // The address is trimmed, but "mail_domain" keeps the query's spelling "EXAMPLE.org". GetInbox,
  // by contrast, passes on the stored spelling.
  EXPECT_EQ(*GetQuotaThreshold(c_, " bob@EXAMPLE.org "), 85);
  auto calls = pg_->CallsOf("get_quota_threshold_percents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(calls[0].do_args.at("mail_domain")), "EXAMPLE.org");
  // md_ defines no such action, so the named-action lookup fails with ErrDoActionNotFound.
  EXPECT_TRUE(commerr::Is(GetQuotaThreshold(c_, "bob@b.test").error(), ErrDoActionNotFound));
  EXPECT_TRUE(commerr::Is(GetQuotaThreshold(c_, "bob@").error(), ErrInvalidEmail));
  pg_->actions["get_quota_threshold_percents"] = [](const auto&,
                                                    auto&) -> commerr::Result<std::any> {
    return 85;  // an int is not the integer kind
  };
  // A plain int is not accepted where osteltypes::Integer is expected. The result kind check gives
  // a traced ErrUnknownResultType.
  auto wrong = GetQuotaThreshold(c_, "bob@example.org");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(commerr::Is(wrong.error(), ErrUnknownResultType));
  EXPECT_TRUE(commerr::IsTracedError(wrong.error()));
}

TEST_F(MailstorageTest, SmartHost) {
  pg_->smart_hosts["Example.ORG"] = osteltypes::SmartHost{"relay.test", 587, "u", "p"};
  // nullopt stands for a storage that answers "no smart host". The facade succeeds with an empty
  // optional, not an error.
  md_->smart_hosts["b.test"] = std::nullopt;
  auto local = GetSmartHost(c_, "Example.ORG");
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ((*local)->Host, "relay.test");
  auto none = GetSmartHost(c_, "b.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Migration mode off: a foreign domain is just not found.
  auto foreign = GetSmartHost(c_, "old.test");
  EXPECT_TRUE(commerr::Is(foreign.error(), ErrMailStorageNoSuchStorage));
  EXPECT_TRUE(commerr::IsTracedError(foreign.error()));

  // Migration mode makes GetSmartHost look up domains that have no storage among the migration
  // settings.
  ASSERT_FALSE(env_.settings().Srv->MigrationMode.Set(c_, true));
  // This makes old.test a virtual domain whose real domain is b.test, as the later call with
  // old.test shows.
  ASSERT_FALSE(migration::SetSettings(c_, "b.test", "old.test", {}, {}));
  // b.test is local: it is used as it is even though it is also taken as a virtual domain.
  ASSERT_FALSE(migration::SetSettings(c_, "Example.ORG", "b.test", {}, {}));
  // Both fakes are cleared so the checks below count only the calls that follow.
  md_->ClearCalls();
  pg_->ClearCalls();
  ASSERT_TRUE(GetSmartHost(c_, "b.test"));
  EXPECT_EQ(md_->CallsOf("GetSmartHost").size(), 1u);
  EXPECT_TRUE(pg_->CallsOf("GetSmartHost").empty());
  // A virtual domain is replaced by its real domain.
  md_->ClearCalls();
  ASSERT_TRUE(GetSmartHost(c_, "old.test"));
  EXPECT_EQ(md_->CallsOf("GetSmartHost").at(0).args, StrList{"b.test"});
  // x.test is neither local nor virtual, so the error names the domain in its text.
  auto unknown = GetSmartHost(c_, "x.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(commerr::UnTrace(unknown.error()).Text(), "unknown domain: x.test");
  EXPECT_TRUE(commerr::Is(unknown.error(), ErrUnknownDomain));
}

TEST_F(MailstorageTest, MailboxCounts) {
  pg_->mbox_count["Example.ORG"] = 7;
  md_->mbox_count["b.test"] = 5;
  EXPECT_EQ(*GetUsedMailboxCount(c_, "pgStorage", "Example.ORG"), 7);
  // A plugin name that is not registered fails with the registry's own error, before any domain is
  // consulted.
  EXPECT_TRUE(commerr::Is(GetUsedMailboxCount(c_, "nope", "b.test").error(),
                          osteltypes::ErrPluginsNoSuchPlugin));
  auto total = GetUsedMailboxCountTotal(c_);
  // The total sums every storage: 7 + 5 = 12.
  EXPECT_EQ(total.value, 12);
  EXPECT_FALSE(total.err);
  md_->mbox_count.clear();
  // With md_'s counts cleared its storage fails. The total keeps pg_'s 7 and sets err, so one
  // failure does not hide the rest of the sum.
  auto partial = GetUsedMailboxCountTotal(c_);
  EXPECT_EQ(partial.value, 7);
  EXPECT_TRUE(partial.err);
}

TEST_F(MailstorageTest, NamedActionsOfTheCore) {
  // This action returns an empty std::any for any domain other than b.test.
  md_->actions["get_system_folders"] = [](const auto&, auto& a) -> commerr::Result<std::any> {
    if (std::any_cast<std::string>(a.at("mail_domain")) != "b.test") return std::any();
    return osteltypes::TextList{"INBOX", "Sent"};
  };
  // GetConfig hands back the action's std::any unchecked, so any payload type reaches the caller.
  md_->actions["get_config"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return std::map<std::string, int>{{"x", 1}};
  };
  md_->actions["get_host"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return osteltypes::Integer{5432};
  };
  pg_->actions["get_host"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return std::string("db.internal");
  };
  EXPECT_EQ(*GetSystemFolders(c_, "b.test"), (StrList{"INBOX", "Sent"}));
  auto cfg = GetConfig(c_, "b.test");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((std::any_cast<std::map<std::string, int>>(*cfg).at("x")), 1);
  EXPECT_EQ(*GetHost(c_, "Example.ORG"), "db.internal");
  // md_'s get_host answers with an Integer where GetHost wants text, so the kind check fails.
  EXPECT_TRUE(commerr::Is(GetHost(c_, "b.test").error(), ErrUnknownResultType));
  auto missing = GetSystemFolders(c_, "Example.ORG");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(commerr::Is(missing.error(), ErrDoActionNotFound));
  EXPECT_TRUE(commerr::IsTracedError(missing.error()));
  // These facades use the exact lookup, so a domain with no record gives
  // ErrPluginForDomainNotFound, not NoSuchStorage.
  EXPECT_TRUE(commerr::Is(GetConfig(c_, "c.test").error(), ErrPluginForDomainNotFound));
}

TEST_F(MailstorageTest, NormalizeSystemFolderName) {
  struct Case {
    const char* sep;
    const char* in;
    const char* want;
  } cases[] = {
      {".", "\"inbox.Sent\"", "INBOX.Sent"},
      {".", "InBoX", "INBOX"},
      {".", "..inbox.a.b..", "INBOX.a.b"},
      {".", "\".Inbox\"", "INBOX"},
      {".", "inboxes.a", "inboxes.a"},
      {".", "Sent.inbox", "Sent.inbox"},
      {".", "", ""},
      {".", "\"..\"", ""},
      {"/", "/inbox/x/", "INBOX/x"},
      {"/", "inbox.x", "inbox.x"},
      {"", "\"inbox\"", "inbox"},
  };
  for (const auto& tc : cases) {
    // The separator is read from settings on each call, so it is set afresh before each case.
    ASSERT_FALSE(env_.settings().IMAP->PathSep.Set(c_, tc.sep));
    EXPECT_EQ(NormalizeSystemFolderName(c_, tc.in), tc.want) << tc.sep << " " << tc.in;
  }
  // Once the database is closed the separator can't be read. The name then normalizes to "" and
  // one journal entry is written.
  ASSERT_FALSE(env_.db().Close(c_));
  journal::ScopedCapture log;
  EXPECT_EQ(NormalizeSystemFolderName(c_, "inbox"), "");
  EXPECT_EQ(log.sink().Entries().size(), 1u);
}

TEST_F(MailstorageTest, PluginLookupFailures) {
  EXPECT_TRUE(commerr::Is(getPlugin(c_, "nope").error(), osteltypes::ErrPluginsNoSuchPlugin));
  auto lax = std::make_shared<osteltypes::testing::LaxPool>();
  // The pool offers "pgStorage" as a mail-storage plugin whose object does not implement the
  // mail-storage interface.
  lax->Put("pgStorage", osteltypes::kMailstorage,
           std::make_shared<osteltypes::testing::FakePlain>("pgStorage", osteltypes::kMailstorage));
  env_.cv->Plugins = lax;
  // The domain resolves and the plugin is found, but using it as a mail storage fails with
  // ErrUnsupportedPluginInterface.
  auto r = GetInbox(c_, "alice", "example.org");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrUnsupportedPluginInterface));
}

}  // namespace
}  // namespace plugins::actions::mailstorage
