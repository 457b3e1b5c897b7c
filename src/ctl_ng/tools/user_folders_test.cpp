// The folder choices over the real Maildir storage, the real PostgreSQL storage with shared
// folders on the shared test server, and the engine's in-memory storage for its failures.
#include "ctl_ng/tools/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/helpers/imap_utf7.h"
#include "libs/ostelfuncs/registry.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "plugins/actions/mailstorage/shared_folders.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"

namespace ctl_ng::tools {
namespace {

using helpers::ToImap4Utf7;
using mailengine::mbox::testing::EngineEnv;

// Each test gets a Maildir storage bound to example.test, with its mail under the environment's
// directory and the inbox caption "Входящие".
class MaildirFolders : public ::testing::Test {
 protected:
  MaildirFolders() {
    // The setters return an error that tests false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(plugin_->SetSettings(
        c_, "example.test",
        mailengine::mbox::testing::MaildirDomainSettings(e_.env.dir() + "/mail")));
    EXPECT_FALSE(e_.env.settings().Web->InboxCn.Set(c_, "Входящие"));
  }

  // Declared before e_, because members are built in declaration order and e_ is handed plugin_.
  std::shared_ptr<osteltypes::MailstoragePlugin> plugin_ =
      plugins::modules::mailstorage::maildir::New();
  EngineEnv e_{"maildirStorage", plugin_};
  const ctx::Context& c_ = e_.c;
};

TEST_F(MaildirFolders, AMailboxsFoldersInboxFirstThenByCaption) {
  {
    // The mailbox is opened and closed in its own block before UserFolders opens it again.
    auto box = e_.Open();
    ASSERT_NE(box, nullptr);
    for (const char* f :
         {"INBOX.Work", "INBOX.Work.2024", "Проекты", "Проекты.Клиент", "Archive", "Archive.2023"})
      ASSERT_FALSE(box->AddFolder(c_, ToImap4Utf7(f))) << f;
    box->Close(c_);
  }
  // The address is given in mixed case, and the folders added above are still expected.
  auto got = UserFolders(c_, "Bob@Example.test", false);
  ASSERT_TRUE(got) << got.error().Text();
  // After the inbox, captions sort as bytes: dots (0x2E) come before digits and letters, so
  // "....2024" precedes "..2023", and Cyrillic captions, whose UTF-8 bytes lie above ASCII, come
  // last. The Cyrillic top-level names other than Проекты were not added here and come from the
  // storage itself.
  const FolderChoices want = {
      {"Входящие", "INBOX"},
      {"....2024", "INBOX.Work.2024"},
      {"..2023", "Archive.2023"},
      {"..Work", "INBOX.Work"},
      {"..Клиент", ToImap4Utf7("Проекты.Клиент")},
      {"Archive", "Archive"},
      {"Архив", ToImap4Utf7("Архив")},
      {"Корзина", ToImap4Utf7("Корзина")},
      {"Отправленные", ToImap4Utf7("Отправленные")},
      {"Проекты", ToImap4Utf7("Проекты")},
      {"Спам", ToImap4Utf7("Спам")},
      {"Черновики", ToImap4Utf7("Черновики")},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(MaildirFolders, ADomainsSystemFoldersUnderTheInboxCaption) {
  // A different caption, to see that the inbox's caption follows the setting.
  ASSERT_FALSE(e_.env.settings().Web->InboxCn.Set(c_, "Почта"));
  auto got = UserFolders(c_, "example.test", true);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front(), (std::vector<std::string>{"Почта", "INBOX"}));
  // Six entries in all, the inbox included, for this storage's system folders.
  EXPECT_EQ(got->size(), 6u);
  // The entries compare caption first, so this checks the caption order after the inbox.
  EXPECT_TRUE(std::is_sorted(got->begin() + 1, got->end()));
  // A domain without a storage fails.
  EXPECT_FALSE(UserFolders(c_, "nowhere.test", true));
  EXPECT_FALSE(UserFolders(c_, "bob@nowhere.test", false));
}

class MemFolders : public mailengine::mbox::testing::MemEngineTest {};

// The in-memory storage has no shared folders, so every added name is an own folder.
TEST_F(MemFolders, UndecodableNamesFailuresAndTheClosedMailbox) {
  ASSERT_FALSE(e_.env.settings().Web->InboxCn.Set(c_, "Входящие"));
  // No shared folders: a name beginning with the separator stays an own folder.
  for (const char* f : {"&Jjo-bad&", ".Lead", "Zed"}) box_->Add(f);
  auto got = UserFolders(c_, "bob@example.test", false);
  ASSERT_TRUE(got) << got.error().Text();
  // The first name is not valid modified UTF-7, and its expected caption is empty; ".Lead" splits
  // into an empty level and "Lead", which gives one "..".
  EXPECT_EQ(*got,
            (FolderChoices{
                {"Входящие", "INBOX"}, {"", "&Jjo-bad&"}, {"..Lead", ".Lead"}, {"Zed", "Zed"}}));
  // Zero open objects: the mailbox was closed after listing.
  EXPECT_EQ(box_->open_objects, 0);

  const commerr::Error broken = commerr::New("listing broken");
  // The injected listing failure must come back as the same error, and the mailbox must still be
  // closed afterwards.
  box_->fail["ListFolders"] = broken;
  auto failed = UserFolders(c_, "bob@example.test", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), broken));
  EXPECT_EQ(box_->open_objects, 0);
}

namespace pg = plugins::modules::mailstorage::pgsql2;

// Runs on the shared PostgreSQL test server, with the storage registered under "pgStorage" for the
// test domain.
class PgFolders : public pg::testenv::PgDomain {
 public:
  void SetUp() override {
    PgDomain::SetUp();
    // Nothing more is set up when the server is not available or the base setup failed.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(st->Init(c));
    ASSERT_FALSE(env.pool->Set(c, "pgStorage", osteltypes::kMailstorage, st));
    ASSERT_FALSE(ostelfuncs::SetMailStorage(c, {pg::testenv::kDomain, "pgStorage", "PostgreSQL"}));
    Source("udb", {{"bob@d.test", {"team"}}});
    // The separator is fixed to "." so that the expected shared paths can be written as r7 + ".".
    ASSERT_FALSE(env.settings().IMAP->PathSep.Set(c, "."));
    ASSERT_FALSE(env.settings().Web->InboxCn.Set(c, "Входящие"));
  }
  void TearDown() override {
    // The storage is removed from the pool before the base fixture tears down.
    env.pool->Unset("pgStorage", osteltypes::kMailstorage);
    PgDomain::TearDown();
  }
  std::shared_ptr<osteltypes::MailstoragePlugin> st = pg::plugin::New();
};

TEST_F(PgFolders, OwnFoldersThenTheSharedOnesItSees) {
  namespace fa = plugins::actions::mailstorage;
  const std::string d = pg::testenv::kDomain;
  const std::string root = fa::GetSharedFolderRoot(c, d);
  ASSERT_FALSE(root.empty());
  const std::string r7 = ToImap4Utf7(root);
  {
    auto box = mailengine::mbox::MBox::New(c, "bob@d.test");
    ASSERT_TRUE(box) << box.error().Text();
    for (const char* f : {"INBOX.Work", "Проекты", "Проекты.Клиент"})
      ASSERT_FALSE((*box)->AddFolder(c, ToImap4Utf7(f))) << f;
    (*box)->Close(c);
  }
  // Zeta is granted to bob directly, Алфа through team, and Hidden to carol only, so bob sees
  // exactly two shared folders.
  fa::AddSharedFolderAccess(c, d, "Zeta", "ann@d.test", {"bob@d.test", false});
  fa::AddSharedFolderAccess(c, d, ToImap4Utf7("Алфа"), "ann@d.test", {"team", true});
  fa::AddSharedFolderAccess(c, d, "Hidden", "ann@d.test", {"carol@d.test", false});

  auto got = UserFolders(c, "bob@d.test", false);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_GE(got->size(), 6u);
  EXPECT_EQ(got->front(), (std::vector<std::string>{"Входящие", "INBOX"}));
  // Own folders sorted by caption, the shared ones last in the storage's order.
  const size_t own = got->size() - 2;
  std::vector<std::string> captions;
  for (size_t i = 1; i < own; ++i) captions.push_back((*got)[i][0]);
  EXPECT_TRUE(std::is_sorted(captions.begin(), captions.end()));
  auto has = [&](const std::vector<std::string>& e) {
    // Each expected own folder must occur exactly once before the shared part.
    return std::count(got->begin(), got->begin() + long(own), e) == 1;
  };
  EXPECT_TRUE(has({"..Work", "INBOX.Work"}));
  EXPECT_TRUE(has({"Проекты", ToImap4Utf7("Проекты")}));
  EXPECT_TRUE(has({"..Клиент", ToImap4Utf7("Проекты.Клиент")}));
  std::vector<std::vector<std::string>> shared(got->begin() + long(own), got->end());
  // Sorted so that the comparison does not depend on the storage's order.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (FolderChoices{{root + " :: Zeta", r7 + ".Zeta"},
                                   {root + " :: Алфа", r7 + "." + ToImap4Utf7("Алфа")}}));
  // The encoded root may appear in neither the own part nor the shared part.
  for (const auto& e : *got) EXPECT_NE(e[1], r7) << "the root itself is not offered";
}

}  // namespace
}  // namespace ctl_ng::tools
