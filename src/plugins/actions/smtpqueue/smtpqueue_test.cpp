/*
 * Tests the smtp-queue actions against two fake queue plugins added to a test environment backed
 * by a sqlite settings database. The fixture gives the PostgreSQL fake a form with a plain host
 * row and a password row nested one level down. With that form the tests can see how a stored
 * password survives a blank form and stays out of the form shown again. Each test picks a queue
 * through the registry (SetSmtpQueue or SaveQueue) or puts an open queue straight into env_.cv. It
 * then checks what the lookups return and which errors pass through.
 */
#include "plugins/actions/smtpqueue/smtpqueue.h"

#include <gtest/gtest.h>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/elements/elements.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::smtpqueue {
namespace {

using ostel_testing::PassEnv;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeQueue;

class SmtpQueueTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so pg_ and sq_ are already registered with env_ when
  // their form and descriptions are filled in.
  SmtpQueueTest() {
    // A form with a text row and a password row inside a nested descriptor.
    pg_->empty_rows = {
        {osteltypes::kSettingText, "Host", "Host", ""},
        {osteltypes::kSettingNested,
         SettingsDescriptor{{osteltypes::kSettingPassword, "Pass", "Password", ""}}},
    };
    pg_->desc = "PostgreSQL smtp queue";
    sq_->desc = "Sqlite metadata and message files";
  }
  // The plugin name stored as the chosen smtp queue; an empty string while none was chosen, as the
  // check test expects.
  std::string Choice() { return *env_.settings().System->SmtpQueue.Get(env_.c); }

  // Declared first: c_ refers into it and the two fakes are added to it during member
  // initialisation, which follows declaration order.
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeQueue> pg_ = env_.Add(std::make_shared<FakeQueue>("pgsqlSmtpQueue"));
  std::shared_ptr<FakeQueue> sq_ = env_.Add(std::make_shared<FakeQueue>("sqliteFilesSmtpQueue"));
};

// With nothing chosen, only GetAsImapMessage fails; the lookups succeed with a null queue, no
// config and an empty host.
TEST_F(SmtpQueueTest, NoQueueChosen) {
  auto q = GetQueue(c_);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, nullptr);
  EXPECT_EQ(*GetQueueNoOpen(c_), nullptr);
  auto cfg = GetConfig(c_);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->has_value());
  EXPECT_EQ(*GetHost(c_), "");
  auto msg = GetAsImapMessage(c_, helpers::NewBytesReaderWriter(c_, "Subject: x\r\n\r\n"));
  ASSERT_FALSE(msg);
  EXPECT_TRUE(commerr::Is(msg.error(), osteltypes::ErrSmtpQueueNoQueue));
  EXPECT_TRUE(commerr::IsTracedError(msg.error()));
}

// GetQueueNoOpen hands back the chosen plugin without opening it (opened stays 0), while GetQueue
// opens it once. The checks below then pass three errors through: the plugin's own open error, an
// unknown plugin name, and a closed settings database, which yields ErrSmtpQueueNoQueue.
TEST_F(SmtpQueueTest, GetQueueOpensTheChosenPlugin) {
  ASSERT_FALSE(ostelfuncs::SetSmtpQueue(c_, {"sqliteFilesSmtpQueue"}));
  auto closed = GetQueueNoOpen(c_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get(), static_cast<osteltypes::SmtpQueuePlugin*>(sq_.get()));
  EXPECT_EQ(sq_->opened, 0);
  auto q = GetQueue(c_);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get(), static_cast<osteltypes::SmtpQueuePlugin*>(sq_.get()));
  EXPECT_EQ(sq_->opened, 1);
  EXPECT_EQ(pg_->opened, 0);

  sq_->open_err = ErrFakeFailure;
  auto failed = GetQueue(c_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), ErrFakeFailure));

  ASSERT_FALSE(ostelfuncs::SetSmtpQueue(c_, {"gone"}));
  EXPECT_TRUE(commerr::Is(GetQueue(c_).error(), osteltypes::ErrPluginsNoSuchPlugin));

  ASSERT_FALSE(env_.db().Close(c_));
  EXPECT_TRUE(commerr::Is(GetQueue(c_).error(), osteltypes::ErrSmtpQueueNoQueue));
}

// A Pass that is blank or absent keeps the stored password; only a non-blank one replaces it,
// while Host follows the form each time.
TEST_F(SmtpQueueTest, SaveQueueKeepsTheStoredPassword) {
  ASSERT_FALSE(SaveQueue(c_, "pgsqlSmtpQueue", {{"Host", "db1"}, {"Pass", "secret"}}));
  EXPECT_EQ(Choice(), "pgsqlSmtpQueue");
  ASSERT_FALSE(SaveQueue(c_, "pgsqlSmtpQueue", {{"Host", "db2"}, {"Pass", ""}}));
  EXPECT_EQ(pg_->stored[""], (FormValues{{"Host", "db2"}, {"Pass", "secret"}}));
  ASSERT_FALSE(SaveQueue(c_, "pgsqlSmtpQueue", {{"Host", "db3"}}));
  EXPECT_EQ(pg_->stored[""].at("Pass"), "secret");
  ASSERT_FALSE(SaveQueue(c_, "pgsqlSmtpQueue", {{"Host", "db3"}, {"Pass", "new"}}));
  EXPECT_EQ(pg_->stored[""].at("Pass"), "new");

  // The form shown again never carries the password.
  auto rows = LoadQueueSettings(c_, "pgsqlSmtpQueue");
  ASSERT_TRUE(rows);
  // Rows are laid out as {type, name, label, value}, so index 3 is the value; the nested row keeps
  // its descriptor at index 1.
  EXPECT_EQ(*(*rows)[0][3].get<std::string>(), "db3");
  const auto& nested = *(*rows)[1][1].get<SettingsDescriptor>();
  EXPECT_EQ(*nested[0][3].get<std::string>(), "");
}

// An empty form is enough to choose the sqlite fake; a form the PostgreSQL fake refuses must leave
// that choice in place, and an unknown plugin name is refused.
TEST_F(SmtpQueueTest, RefusedSettingsLeaveTheChoice) {
  ASSERT_FALSE(SaveQueue(c_, "sqliteFilesSmtpQueue", {}));
  pg_->set_settings_err = ErrFakeFailure;
  auto err = SaveQueue(c_, "pgsqlSmtpQueue", {{"Host", "x"}});
  EXPECT_TRUE(commerr::Is(err, ErrFakeFailure));
  EXPECT_EQ(Choice(), "sqliteFilesSmtpQueue");
  EXPECT_TRUE(commerr::Is(SaveQueue(c_, "nope", {}), osteltypes::ErrPluginsNoSuchPlugin));
}

// Stored values are host db1 with password secret; the blank Pass in each form is filled from the
// store only while the form's host matches the stored host.
TEST_F(SmtpQueueTest, CheckSettingsPassesTheFormAsTexts) {
  pg_->stored[""] = {{"Host", "db1"}, {"Pass", "secret"}};
  osteltypes::DoArgs seen;
  // Keeps the arguments of the last check so the loop can read what the plugin was given; the
  // values arrive as std::string.
  pg_->actions["check"] = [&](const auto&, auto& a) -> commerr::Result<std::any> {
    seen = a;
    return std::any();
  };
  // The stored password goes only to the host it was stored for.
  struct Case {
    const char* host;
    const char* want_pass;
  } cases[] = {{"db1", "secret"}, {"db9", ""}};
  for (const auto& tc : cases) {
    ASSERT_FALSE(CheckSettings(c_, "pgsqlSmtpQueue", {{"Host", tc.host}, {"Pass", ""}}));
    EXPECT_EQ(std::any_cast<std::string>(seen.at("Host")), tc.host);
    EXPECT_EQ(std::any_cast<std::string>(seen.at("Pass")), tc.want_pass) << tc.host;
  }
  EXPECT_EQ(pg_->stored[""].at("Host"), "db1");  // nothing stored
  // Checking settings does not choose a queue either.
  EXPECT_EQ(Choice(), "");

  pg_->actions["check"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return commerr::Err(ErrFakeFailure);
  };
  EXPECT_TRUE(commerr::Is(CheckSettings(c_, "pgsqlSmtpQueue", {}), ErrFakeFailure));
  // The sqlite fake has no check action, which surfaces as ErrDoActionNotFound rather than as
  // success.
  EXPECT_TRUE(
      commerr::Is(CheckSettings(c_, "sqliteFilesSmtpQueue", {}), osteltypes::ErrDoActionNotFound));
}

// A check block must come back as an element list; a single element is refused with
// ErrUnknownResultType.
TEST_F(SmtpQueueTest, CheckBlockAndListsAndPages) {
  pg_->actions["get_check_block"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return plaztk::elements::Els{plaztk::elements::Text("check")};
  };
  sq_->actions["get_check_block"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return plaztk::elements::Text("one element, not a list");
  };
  auto block = GetCheckSettingsBlock(c_, "pgsqlSmtpQueue");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 1u);
  EXPECT_TRUE(commerr::Is(GetCheckSettingsBlock(c_, "sqliteFilesSmtpQueue").error(),
                          osteltypes::ErrUnknownResultType));

  // Both fakes are listed with their descriptions, the PostgreSQL one first.
  auto names = GetSmtpQueuePluginNamesDesc(c_);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0],
            std::make_pair(std::string("pgsqlSmtpQueue"), std::string("PostgreSQL smtp queue")));
  EXPECT_EQ((*names)[1].first, "sqliteFilesSmtpQueue");
  EXPECT_EQ(*GetQueueDesc(c_, "sqliteFilesSmtpQueue"), "Sqlite metadata and message files");
  // The nested password row counts as one top-level row, so the empty form has two.
  EXPECT_EQ(GetEmptyQueueSettings(c_, "pgsqlSmtpQueue")->size(), 2u);
  // The fake's web action answers with a text built from its name and the action, which shows that
  // the call reached pgsqlSmtpQueue.
  EXPECT_EQ(std::any_cast<std::string>(*Web(c_, "pgsqlSmtpQueue", "queue", {})),
            "pgsqlSmtpQueue||queue");
}

// GetConfig and GetHost ask the queue set in env_.cv directly, with no chosen name. A host answer
// that is not text is refused, and a queue without get_config gives ErrDoActionNotFound.
TEST_F(SmtpQueueTest, OpenQueueConfigAndHost) {
  env_.cv->Queue = pg_;
  pg_->actions["get_config"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return std::string("cfg");
  };
  pg_->actions["get_host"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return std::string("db.internal");
  };
  EXPECT_EQ(std::any_cast<std::string>(*GetConfig(c_)), "cfg");
  EXPECT_EQ(*GetHost(c_), "db.internal");
  pg_->actions["get_host"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return osteltypes::Integer{5432};
  };
  EXPECT_TRUE(commerr::Is(GetHost(c_).error(), osteltypes::ErrUnknownResultType));
  env_.cv->Queue = sq_;
  EXPECT_TRUE(commerr::Is(GetConfig(c_).error(), osteltypes::ErrDoActionNotFound));
}

TEST_F(SmtpQueueTest, ImapMessageFromTheChosenQueue) {
  ASSERT_FALSE(ostelfuncs::SetSmtpQueue(c_, {"pgsqlSmtpQueue"}));
  auto src = helpers::NewBytesReaderWriter(c_, "Subject: x\r\n\r\nbody");
  ASSERT_TRUE(GetAsImapMessage(c_, src));
  // The source reaches the plugin as the same object, not a copy.
  EXPECT_EQ(pg_->last_source, src);
  pg_->last_source.reset();  // the store holds the context, which holds the fake plugin
}

}  // namespace
}  // namespace plugins::actions::smtpqueue
