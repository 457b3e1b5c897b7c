/*
 * Tests the registry functions in a PassEnv and against an in-memory settings database whose reads
 * or writes can be made to fail. They check that records round-trip in registry order and that
 * only names in the index count as records. They check that names match byte for byte and that
 * unsafe names are refused before any write. They also check that a failing database is reported
 * as an error, not as a missing record, while the list calls skip single unreadable records.
 */
#include "libs/ostelfuncs/registry.h"

#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/raw_keys.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ostelfuncs {
namespace {

using osteltypes::MailStorage;
using osteltypes::SmtpQueue;
using osteltypes::UserDBProvider;
using osteltypes::testing::FakeStorage;
using osteltypes::testing::FakeUserDB;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

class RegistryTest : public ::testing::Test {
 protected:
  // Reads the raw string list from the database and dereferences it unchecked, so it only suits
  // keys that read without error.
  StrList List(const std::string& key) { return *env_.db().GetStringList(env_.c, key); }
  PassEnv env_;
  // env_ is declared first and so is built before this reference to its context is bound.
  const ctx::Context& c_ = env_.c;
};

// The derived Name ("name of " + id) and fixed PluginDesc let tests check that each field came
// back from its own key.
UserDBProvider Provider(std::string id, std::string domain, std::string plugin, bool gal = false) {
  return {.Name = "name of " + id,
          .MailDomain = std::move(domain),
          .PluginName = std::move(plugin),
          .PluginDesc = "desc",
          .SourceID = std::move(id),
          .UseInGal = gal};
}

TEST_F(RegistryTest, ProvidersRoundTripInRegistryOrder) {
  // b2 is registered before a1, so registry order is b2, a1 rather than alphabetical.
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("b2", "b.test", "jsonFileUserDB", true)));
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("a1", "a.test", "ldapUserDB")));
  auto one = GetUserDBProvider(c_, "b2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "name of b2");
  EXPECT_EQ(one->MailDomain, "b.test");
  EXPECT_EQ(one->PluginName, "jsonFileUserDB");
  EXPECT_EQ(one->PluginDesc, "desc");
  EXPECT_EQ(one->SourceID, "b2");
  EXPECT_TRUE(one->UseInGal);

  // Writing a listed provider again overwrites it in place.
  auto changed = Provider("b2", "c.test", "ldapUserDB");
  // The rewrite replaces every field, including UseInGal, which goes from true back to false.
  ASSERT_FALSE(SetUserDBProvider(c_, changed));
  EXPECT_EQ(List("UserDBProviders"), (StrList{"b2", "a1"}));
  auto all = GetUserProviders(c_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].MailDomain, "c.test");
  EXPECT_FALSE((*all)[0].UseInGal);
  EXPECT_EQ((*all)[1].SourceID, "a1");

  ASSERT_FALSE(DelUserDBProvider(c_, "b2"));
  EXPECT_EQ(List("UserDBProviders"), (StrList{"a1"}));
  EXPECT_EQ(MustGetString(c_, "UserDBProviders|b2|Name"), "");
  auto gone = GetUserDBProvider(c_, "b2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), osteltypes::ErrUserDBNoSuchProvider);  // untraced, same object
}

TEST_F(RegistryTest, ListedProviderWithoutKeysReadsEmpty) {
  // The id enters the index through the raw helper with no field keys at all.
  StringListMustAppend(c_, "UserDBProviders", "bare");
  auto p = GetUserDBProvider(c_, "bare");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SourceID, "bare");
  EXPECT_EQ(p->Name, "");
  EXPECT_EQ(p->MailDomain, "");
  EXPECT_FALSE(p->UseInGal);
}

TEST_F(RegistryTest, UnlistedKeysAreNotARecord) {
  // Field keys with no index entry are ignored by the readers.
  MustSetString(c_, "UserDBProviders|ghost|Name", "Ghost");
  MustSetString(c_, "MailStorages|ghost.test|PluginName", "pgStorage");
  EXPECT_EQ(GetUserDBProvider(c_, "ghost").error(), osteltypes::ErrUserDBNoSuchProvider);
  EXPECT_EQ(GetMailStorage(c_, "ghost.test").error(), osteltypes::ErrMailStorageNoSuchStorage);
}

TEST_F(RegistryTest, DeletingAnUnlistedProviderSucceeds) {
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("a1", "a.test", "x")));
  EXPECT_FALSE(DelUserDBProvider(c_, "never"));
  EXPECT_EQ(List("UserDBProviders"), (StrList{"a1"}));
}

TEST_F(RegistryTest, StoragesKeepTheirLetterCase) {
  // The fields are MailDomain, PluginName and PluginDesc in that order.
  ASSERT_FALSE(SetMailStorage(c_, {"Example.ORG", "pgStorage", "PostgreSQL"}));
  ASSERT_FALSE(SetMailStorage(c_, {"b.test", "maildirStorage", "Maildir"}));
  // Rewriting Example.ORG overwrites its fields; the index keeps two entries in their first order.
  ASSERT_FALSE(SetMailStorage(c_, {"Example.ORG", "maildirStorage", "Maildir"}));
  EXPECT_EQ(List("MailStorages"), (StrList{"Example.ORG", "b.test"}));
  auto s = GetMailStorage(c_, "Example.ORG");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MailDomain, "Example.ORG");
  EXPECT_EQ(s->PluginName, "maildirStorage");
  EXPECT_EQ(s->PluginDesc, "Maildir");
  auto lower = GetMailStorage(c_, "example.org");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), osteltypes::ErrMailStorageNoSuchStorage);
  EXPECT_FALSE(commerr::IsTracedError(lower.error()));

  auto all = GetMailStorages(c_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].MailDomain, "b.test");

  ASSERT_FALSE(DelMailStorage(c_, "Example.ORG"));
  EXPECT_EQ(List("MailStorages"), (StrList{"b.test"}));
  EXPECT_EQ(MustGetString(c_, "MailStorages|Example.ORG|PluginName"), "");
}

TEST_F(RegistryTest, UnsafeNamesAreRefused) {
  for (const std::string& bad :
       StrList{"", ".", "..", "a|PluginName", "a/b", std::string("a\0b", 3), "a\nb", "a\x7f"}) {
    EXPECT_TRUE(commerr::Is(SetMailStorage(c_, {bad, "p", "d"}), ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(DelMailStorage(c_, bad), ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(SetUserDBProvider(c_, Provider(bad, "a.test", "p")), ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(DelUserDBProvider(c_, bad), ErrUnsafeKeyPart));
  }
  // Every refusal happens before a write, so neither index gained an entry.
  EXPECT_TRUE(List("MailStorages").empty());
  EXPECT_TRUE(List("UserDBProviders").empty());
  // Punycode, plain hex and a space-containing name are all accepted.
  for (const char* ok : {"example.org", "xn--bcher-kva.example", "0123456789abcdef", "a b"})
    EXPECT_TRUE(IsSafeKeyPart(ok)) << ok;
}

TEST_F(RegistryTest, QueueChoice) {
  // Nothing stored yet reads as an empty name, which is success with no queue.
  auto none = GetSmtpQueue(c_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(SetSmtpQueue(c_, {"sqliteFilesSmtpQueue"}));
  auto q = GetSmtpQueue(c_);
  ASSERT_TRUE(q && q->has_value());
  EXPECT_EQ((*q)->PluginName, "sqliteFilesSmtpQueue");
  ASSERT_FALSE(SetSmtpQueue(c_, {""}));
  auto cleared = GetSmtpQueue(c_);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_value());
}

TEST_F(RegistryTest, UserDBsOfADomain) {
  // Registers the fake user databases in the pass's pool; the returned pointers are compared
  // below.
  auto json = env_.Add(std::make_shared<FakeUserDB>("jsonFileUserDB"));
  auto ldap = env_.Add(std::make_shared<FakeUserDB>("ldapUserDB"));
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("s1", "a.test", "ldapUserDB")));
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("s2", "b.test", "jsonFileUserDB")));
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("s3", "a.test", "jsonFileUserDB")));
  // s4 differs from s1 and s3 only by letter case and names a plugin the pool lacks.
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("s4", "A.test", "nosuch")));

  auto dbs = GetUserDBs(c_, "a.test");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->SourceIDs, (StrList{"s1", "s3"}));
  ASSERT_EQ(dbs->Plugins.size(), 2u);
  // The pool hands back the very objects registered, in registry order s1, s3.
  EXPECT_EQ(dbs->Plugins[0].get(), static_cast<osteltypes::UserDBPlugin*>(ldap.get()));
  EXPECT_EQ(dbs->Plugins[1].get(), static_cast<osteltypes::UserDBPlugin*>(json.get()));

  auto none = GetUserDBs(c_, "c.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->SourceIDs.empty());
  EXPECT_TRUE(none->Plugins.empty());

  // "A.test" is matched byte for byte: only s4, whose plugin the pool lacks.
  auto missing = GetUserDBs(c_, "A.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(commerr::Is(missing.error(), osteltypes::ErrPluginsNoSuchPlugin));
  // No provider matches "B.TEST", so no lookup happens and the call succeeds empty.
  EXPECT_TRUE(GetUserDBs(c_, "B.TEST")->SourceIDs.empty());
}

TEST_F(RegistryTest, UserDBsNeedTheUserDBInterface) {
  // LaxPool accepts a plain plugin under kUserDB that lacks the UserDB interface.
  auto lax = std::make_shared<osteltypes::testing::LaxPool>();
  lax->Put("odd", osteltypes::kUserDB,
           std::make_shared<osteltypes::testing::FakePlain>("odd", osteltypes::kUserDB));
  env_.cv->Plugins = lax;
  ASSERT_FALSE(SetUserDBProvider(c_, Provider("s1", "a.test", "odd")));
  auto r = GetUserDBs(c_, "a.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrUnsupportedPluginInterface));
  // Err adds a trace, unlike the Unexpected used by the not-found paths.
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
}

TEST_F(RegistryTest, UnreachableDatabaseIsAnErrorNotAnAbsence) {
  ASSERT_FALSE(SetMailStorage(c_, {"a.test", "p", "d"}));
  ASSERT_FALSE(env_.db().Close(c_));
  // Captures journal output for the rest of this test.
  journal::ScopedCapture log;
  auto s = GetMailStorage(c_, "a.test");
  ASSERT_FALSE(s);
  EXPECT_FALSE(commerr::Is(s.error(), osteltypes::ErrMailStorageNoSuchStorage));
  EXPECT_TRUE(commerr::IsTracedError(s.error()));
  auto p = GetUserDBProvider(c_, "x");
  ASSERT_FALSE(p);
  EXPECT_FALSE(commerr::Is(p.error(), osteltypes::ErrUserDBNoSuchProvider));
  EXPECT_FALSE(GetMailStorages(c_));
  EXPECT_FALSE(GetUserProviders(c_));
  // A write against the closed database returns a set error.
  EXPECT_TRUE(SetMailStorage(c_, {"b.test", "p", "d"}));

  // The queue read hides its cause in the debug log.
  auto q = GetSmtpQueue(c_);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), osteltypes::ErrSmtpQueueNoQueue);
  // Only the queue read logs: the list calls fail on the index read before any record could be
  // skipped with a debug line.
  EXPECT_EQ(log.sink().Entries().size(), 1u);
}

// A settings database whose reads of some keys fail.
class PickyDb : public ostelsettings::testing::MemorySettingsDb {
 public:
  std::string bad_prefix;
  Result<std::string> GetString(const Context& c, const std::string& key) override {
    // rfind(prefix, 0) == 0 is a starts-with test, so "UserDBProviders|s1|Name" matches
    // "UserDBProviders|s1|". The index key "UserDBProviders" never matches, and only string reads
    // are made to fail.
    if (!bad_prefix.empty() && key.rfind(bad_prefix, 0) == 0) return commerr::Err(ErrRefused);
    return MemorySettingsDb::GetString(c, key);
  }
};

TEST(RegistryMemoryDb, UnreadableRecordsAreSkipped) {
  auto db = std::make_shared<PickyDb>();
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Settings = db;
  cv->Debug = true;
  // The context gets both values and params from cv, so Sys(c) and the raw helpers reach db.
  auto c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                   std::make_shared<ostelsettings::Settings>(cv));
  ASSERT_FALSE(SetUserDBProvider(c, Provider("s1", "a.test", "p")));
  ASSERT_FALSE(SetUserDBProvider(c, Provider("s2", "a.test", "p")));
  ASSERT_FALSE(SetMailStorage(c, {"a.test", "p", "d"}));

  journal::ScopedCapture log;
  // Only s1's fields fail; s2 is still read and returned.
  db->bad_prefix = "UserDBProviders|s1|";
  auto some = GetUserProviders(c);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].SourceID, "s2");
  EXPECT_TRUE(log.sink().HasSubstr("refused by the test database"));

  // Every provider field read now fails, but the index read does not, so all records are skipped
  // and the result is an empty success.
  db->bad_prefix = "UserDBProviders|";
  auto none = GetUserProviders(c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The single-record read reports the read error rather than skipping.
  auto one = GetUserDBProvider(c, "s1");
  ASSERT_FALSE(one);
  EXPECT_TRUE(commerr::Is(one.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));

  db->bad_prefix = "MailStorages|";
  auto storages = GetMailStorages(c);
  ASSERT_TRUE(storages);
  EXPECT_TRUE(storages->empty());
}

TEST(RegistryMemoryDb, WritesOnlyWhatChanged) {
  auto db = std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Settings = db;
  auto c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                   std::make_shared<ostelsettings::Settings>(cv));
  ASSERT_FALSE(SetSmtpQueue(c, {"q1"}));
  db->ClearWritten();
  // The second call finds the same stored name and writes nothing.
  ASSERT_FALSE(SetSmtpQueue(c, {"q1"}));
  EXPECT_TRUE(db->Written().empty());

  // A failing write stops the step; what was written before it stays.
  db->FailWritesAfter(2);
  // After two writes (the index append and Name) the MailDomain write fails and ends the batch.
  commerr::Error err = SetUserDBProvider(c, Provider("s1", "a.test", "p"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_EQ(db->Written(), (StrList{"UserDBProviders", "UserDBProviders|s1|Name"}));
  // -1 turns the write failure off again.
  db->FailWritesAfter(-1);
  auto half = GetUserDBProvider(c, "s1");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Name, "name of s1");
  // The half-written record reads back with its unwritten fields empty.
  EXPECT_EQ(half->MailDomain, "");
}

}  // namespace
}  // namespace ostelfuncs
