/*
 * Tests for the shared console helpers. A Pass fixture builds a context carrying the context
 * values and the settings parameters, optionally backed by an in-memory settings database whose
 * stored values and refused reads each test sets up; Sources gives fixed storage-flag answers. The
 * tests cover how SetCtlSession fills or keeps each flag, the error pages' escaping and logging,
 * trimming of posted fields with password exceptions, and PopFromMap taking a key once.
 */
#include "ctl_ng/tools/tools.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::tools {
namespace {

using commerr::Error;
using commerr::Result;
using ctx::Context;

// A pass context carrying both context values, with or without a settings database.
struct Pass {
  std::shared_ptr<osteltypes::CtxValuesStruct> values =
      std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  Context ctx;

  // The settings parameters are built from the context that already carries the values; debug
  // controls whether journal::Debug writes anything.
  explicit Pass(bool withDb, bool debug = true) {
    values->Debug = debug;
    if (withDb) values->Settings = db;
    ctx = ctx_funcs::SetCtxValues(ctx::Background(), values);
    ctx = ctx_funcs::SetCtxParams(ctx, ostelsettings::New(ctx));
  }
};

StorageFlagSources Sources(bool shared, bool cals) {
  // Each lambda captures its flag by value, so the returned sources outlive this call.
  return {[shared](const Context&) { return shared; }, [cals](const Context&) { return cals; }};
}

TEST(SetCtlSession, WithoutSettingsDatabaseChangesNothing) {
  Pass pass(false);
  structs::Session s;
  // A false Error means success; both sources answer true, yet every flag stays false because the
  // call returns before reading anything.
  EXPECT_FALSE(SetCtlSession(pass.ctx, s, Sources(true, true)));
  EXPECT_FALSE(s.SmtpACL || s.MigrationMode || s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, FillsTheFourFlags) {
  struct Case {
    bool acl, migration, shared, cals;
  } cases[] = {{false, false, false, false}, {true, true, true, true}, {true, false, false, true}};
  for (const auto& c : cases) {
    Pass pass(true);
    pass.db->Put("SmtpAcl", c.acl);
    pass.db->Put("MigrationMode", c.migration);
    structs::Session s;
    EXPECT_FALSE(SetCtlSession(pass.ctx, s, Sources(c.shared, c.cals)));
    EXPECT_EQ(s.SmtpACL, c.acl);
    EXPECT_EQ(s.MigrationMode, c.migration);
    EXPECT_EQ(s.HaveSharedFolders, c.shared);
    EXPECT_EQ(s.HaveCalendarsAndBooks, c.cals);
  }
}

TEST(SetCtlSession, UnsetSourcesAnswerFalse) {
  Pass pass(true);
  structs::Session s;
  // No sources are passed, so the default, empty StorageFlagSources is used.
  EXPECT_FALSE(SetCtlSession(pass.ctx, s));
  EXPECT_FALSE(s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, SmtpAclReadFailureIsReturnedTracedAndOtherFlagsStayFalse) {
  Pass pass(true);
  pass.db->Put("MigrationMode", true);
  // Only the SmtpAcl read is refused; MigrationMode is stored as true but stays false, proving the
  // call returns before reading it.
  pass.db->fail_if = [](std::string_view, const std::string& key) { return key == "SmtpAcl"; };
  structs::Session s;
  Error err = SetCtlSession(pass.ctx, s, Sources(true, true));
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::Is(err, ostelsettings::testing::MemorySettingsDb::ErrRefused));
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_FALSE(s.SmtpACL || s.MigrationMode || s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, MigrationReadFailureIsLoggedAndReadsFalse) {
  journal::ScopedCapture cap;
  Pass pass(true);
  pass.db->Put("SmtpAcl", true);
  // Here the migration read fails instead; the SMTP flag is still set and the refusal reaches the
  // debug log.
  pass.db->fail_if = [](std::string_view, const std::string& key) {
    return key == "MigrationMode";
  };
  structs::Session s;
  EXPECT_FALSE(SetCtlSession(pass.ctx, s));
  EXPECT_TRUE(s.SmtpACL);
  EXPECT_FALSE(s.MigrationMode);
  EXPECT_TRUE(cap.sink().HasSubstr(ostelsettings::testing::MemorySettingsDb::ErrRefused.Text()));
}

TEST(SetCtlSession, ContextWithoutValuesIsAProgrammingFault) {
  structs::Session s;
  // The first context has no values at all, the second has values but no settings parameters; both
  // throw.
  EXPECT_THROW(SetCtlSession(ctx::Background(), s), commerr::Panic);
  auto values = std::make_shared<osteltypes::CtxValuesStruct>();
  EXPECT_THROW(SetCtlSession(ctx_funcs::SetCtxValues(ctx::Background(), values), s),
               commerr::Panic);
}

TEST(ErrorPages, AlertAloneEscaped) {
  // The message carries <, >, & and a double quote, all of which must come out escaped in the
  // alert.
  plaztk::tk::Result r = tools::Error("нет <домена> & \"x\"");
  EXPECT_EQ(r.Title, "Ошибка");
  EXPECT_TRUE(r.Controls.empty());
  EXPECT_FALSE(r.BackAction);
  EXPECT_EQ(r.Block->Html(0),
            "<div class=\"alert alert-danger\" role=\"alert\">нет &lt;домена&gt; &amp; "
            "&#34;x&#34;</div>");
  EXPECT_EQ(ServerError().Block->Html(0),
            "<div class=\"alert alert-danger\" role=\"alert\">ошибка сервера</div>");
}

TEST(ErrorPages, TracedServerErrorLogsButNeverShowsTheError) {
  journal::ScopedCapture cap;
  Pass pass(false, true);
  plaztk::tk::Result r = TracedServerError(pass.ctx, commerr::New("db unreachable: detail-42"));
  EXPECT_EQ(r.Title, "Ошибка");
  std::string html = r.Block->Html(0);
  EXPECT_EQ(html.find("detail-42"), std::string::npos);
  EXPECT_NE(html.find("ошибка сервера"), std::string::npos);
  // Exactly one log entry, which includes the error text and, through Trace, the function's name.
  ASSERT_EQ(cap.sink().Entries().size(), 1u);
  EXPECT_TRUE(cap.sink().HasSubstr("db unreachable: detail-42"));
  EXPECT_TRUE(cap.sink().HasSubstr("TracedServerError"));

  cap.sink().Clear();
  // With Debug off in the context values, the same call logs nothing.
  Pass quiet(false, false);
  TracedServerError(quiet.ctx, commerr::New("x"));
  EXPECT_TRUE(cap.sink().Entries().empty());
}

TEST(Form2map, FirstValueTrimmed) {
  // Covers the first of several values, an all-blank value becoming empty, a field without values
  // left out, Unicode spaces around an inner space, Cyrillic, and invalid UTF-8 kept byte for
  // byte.
  Params m = Form2map({{"a", {" a ", "b"}},
                       {"blank", {"   "}},
                       {"none", {}},
                       {"uni", {"\u00a0\u3000x y\u2003\n"}},
                       {"cyr", {"\tПривет "}},
                       {"bad", {" \xff\xfe "}}});
  EXPECT_EQ(
      m,
      (Params{{"a", "a"}, {"blank", ""}, {"uni", "x y"}, {"cyr", "Привет"}, {"bad", "\xff\xfe"}}));
}

TEST(Form2map, PasswordFieldsStayAsTyped) {
  // Names containing "pass" in any case stay untouched, as does "Secret" because it is passed as
  // extra; "username" is trimmed.
  Params m = Form2map({{"password", {" p w "}},
                       {"passVerify", {" p w "}},
                       {"Pass", {"\tx\t"}},
                       {"ConnectPassword", {" y"}},
                       {"Secret", {" s "}},
                       {"username", {" admin "}}},
                      {"Secret"});
  EXPECT_EQ(m["password"], " p w ");
  EXPECT_EQ(m["passVerify"], " p w ");
  EXPECT_EQ(m["Pass"], "\tx\t");
  EXPECT_EQ(m["ConnectPassword"], " y");
  EXPECT_EQ(m["Secret"], " s ");
  EXPECT_EQ(m["username"], "admin");
}

TEST(PopFromMap, TakesTheKeyOnce) {
  Params m{{"action", "main"}, {"x", "1"}};
  auto v = PopFromMap("action", m);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "main");
  EXPECT_EQ(m, (Params{{"x", "1"}}));
  // The second pop fails and leaves the map as it was; UnTrace strips the trace to expose the
  // wrapped message.
  auto again = PopFromMap("action", m);
  ASSERT_FALSE(again);
  EXPECT_TRUE(commerr::Is(again.error(), ErrNoSuchKey));
  EXPECT_EQ(commerr::UnTrace(again.error()).Text(), "no such key: action");
  EXPECT_EQ(m, (Params{{"x", "1"}}));
}

}  // namespace
}  // namespace ctl_ng::tools
