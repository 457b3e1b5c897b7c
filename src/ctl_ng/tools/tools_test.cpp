#include "ctl_ng/tools/tools.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::tools {
namespace {

using commerr::Error;
using commerr::Result;
using ctx::Context;

// A settings database holding booleans only; keys in `failing` fail to read.
class FakeSettingsDb : public osteltypes::SettingsDbPlugin {
 public:
  std::map<std::string, bool> bools;
  std::set<std::string> failing;
  inline static const Error kReadFailed = commerr::New("settings read failed");

  Result<bool> GetBool(const Context&, const std::string& key) override {
    if (failing.count(key)) return commerr::Unexpected(kReadFailed);
    auto it = bools.find(key);
    return it != bools.end() && it->second;
  }

  // The rest of the contract is not used by the code under test.
  Error DelSettings(const Context&, const std::string&) override { return {}; }
  Result<std::any> Do(const Context&, std::string_view, osteltypes::DoArgs) override {
    return std::any();
  }
  Result<std::string> GetDesc(const Context&) override { return std::string(); }
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context&) override {
    return osteltypes::SettingsDescriptor();
  }
  Result<std::string> GetName(const Context&) override { return std::string("fake"); }
  Result<int> GetPType(const Context&) override { return 4; }
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context&, const std::string&) override {
    return osteltypes::SettingsDescriptor();
  }
  Result<std::string> GetVersion(const Context&) override { return std::string(); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Error SetSettings(const Context&, const std::string&, const osteltypes::FormValues&) override {
    return {};
  }
  Result<std::any> Web(const Context&, const std::string&, const std::string&,
                       const osteltypes::FormValues&) override {
    return std::any();
  }
  bool WebExists(const Context&) override { return false; }
  Error Open(const Context&, const std::map<std::string, std::string>&) override { return {}; }
  Error Close(const Context&) override { return {}; }
  Error Del(const Context&, const std::string&) override { return {}; }
  Result<int64_t> GetInt(const Context&, const std::string&) override { return 0; }
  Result<double> GetFloat(const Context&, const std::string&) override { return 0.0; }
  Result<std::string> GetString(const Context&, const std::string&) override {
    return std::string();
  }
  Result<std::vector<int64_t>> GetIntList(const Context&, const std::string&) override {
    return std::vector<int64_t>();
  }
  Result<std::vector<double>> GetFloatList(const Context&, const std::string&) override {
    return std::vector<double>();
  }
  Result<std::vector<std::string>> GetStringList(const Context&, const std::string&) override {
    return std::vector<std::string>();
  }
  Error SetBool(const Context&, const std::string&, bool) override { return {}; }
  Error SetInt(const Context&, const std::string&, int64_t) override { return {}; }
  Error SetFloat(const Context&, const std::string&, double) override { return {}; }
  Error SetString(const Context&, const std::string&, const std::string&) override { return {}; }
  Error SetIntList(const Context&, const std::string&, const std::vector<int64_t>&) override {
    return {};
  }
  Error SetFloatList(const Context&, const std::string&, const std::vector<double>&) override {
    return {};
  }
  Error SetStringList(const Context&, const std::string&,
                      const std::vector<std::string>&) override {
    return {};
  }
  Error IntListAppend(const Context&, const std::string&, int64_t) override { return {}; }
  Error FloatListAppend(const Context&, const std::string&, double) override { return {}; }
  Error StrListAppend(const Context&, const std::string&, const std::string&) override {
    return {};
  }
  Error IntListExclude(const Context&, const std::string&, int64_t) override { return {}; }
  Error FloatListExclude(const Context&, const std::string&, double) override { return {}; }
  Error StrListExclude(const Context&, const std::string&, const std::string&) override {
    return {};
  }
  bool IntListContains(const Context&, const std::string&, int64_t) override { return false; }
  bool FloatListContains(const Context&, const std::string&, double) override { return false; }
  bool StrListContains(const Context&, const std::string&, const std::string&) override {
    return false;
  }
  void Lock(const Context&, int64_t) override {}
  bool TryLock(const Context&, int64_t) override { return true; }
  void Unlock(const Context&, int64_t) override {}
};

// A pass context carrying both context values, with or without a settings database.
struct Pass {
  std::shared_ptr<osteltypes::CtxValuesStruct> values =
      std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<FakeSettingsDb> db = std::make_shared<FakeSettingsDb>();
  Context ctx;

  explicit Pass(bool withDb, bool debug = true) {
    values->Debug = debug;
    if (withDb) values->Settings = db;
    ctx = ctx_funcs::SetCtxValues(ctx::Background(), values);
    ctx = ctx_funcs::SetCtxParams(ctx, ostelsettings::New(ctx));
  }
};

StorageFlagSources Sources(bool shared, bool cals) {
  return {[shared](const Context&) { return shared; }, [cals](const Context&) { return cals; }};
}

TEST(SetCtlSession, WithoutSettingsDatabaseChangesNothing) {
  Pass pass(false);
  structs::Session s;
  EXPECT_FALSE(SetCtlSession(pass.ctx, s, Sources(true, true)));
  EXPECT_FALSE(s.SmtpACL || s.MigrationMode || s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, FillsTheFourFlags) {
  struct Case {
    bool acl, migration, shared, cals;
  } cases[] = {{false, false, false, false}, {true, true, true, true}, {true, false, false, true}};
  for (const auto& c : cases) {
    Pass pass(true);
    pass.db->bools = {{"SmtpAcl", c.acl}, {"MigrationMode", c.migration}};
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
  EXPECT_FALSE(SetCtlSession(pass.ctx, s));
  EXPECT_FALSE(s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, SmtpAclReadFailureIsReturnedTracedAndOtherFlagsStayFalse) {
  Pass pass(true);
  pass.db->bools = {{"MigrationMode", true}};
  pass.db->failing = {"SmtpAcl"};
  structs::Session s;
  Error err = SetCtlSession(pass.ctx, s, Sources(true, true));
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::Is(err, FakeSettingsDb::kReadFailed));
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_FALSE(s.SmtpACL || s.MigrationMode || s.HaveSharedFolders || s.HaveCalendarsAndBooks);
}

TEST(SetCtlSession, MigrationReadFailureIsLoggedAndReadsFalse) {
  journal::ScopedCapture cap;
  Pass pass(true);
  pass.db->bools = {{"SmtpAcl", true}};
  pass.db->failing = {"MigrationMode"};
  structs::Session s;
  EXPECT_FALSE(SetCtlSession(pass.ctx, s));
  EXPECT_TRUE(s.SmtpACL);
  EXPECT_FALSE(s.MigrationMode);
  EXPECT_TRUE(cap.sink().HasSubstr("settings read failed"));
}

TEST(SetCtlSession, ContextWithoutValuesIsAProgrammingFault) {
  structs::Session s;
  EXPECT_THROW(SetCtlSession(ctx::Background(), s), commerr::Panic);
  auto values = std::make_shared<osteltypes::CtxValuesStruct>();
  EXPECT_THROW(SetCtlSession(ctx_funcs::SetCtxValues(ctx::Background(), values), s),
               commerr::Panic);
}

TEST(ErrorPages, AlertAloneEscaped) {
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
  ASSERT_EQ(cap.sink().Entries().size(), 1u);
  EXPECT_TRUE(cap.sink().HasSubstr("db unreachable: detail-42"));
  EXPECT_TRUE(cap.sink().HasSubstr("TracedServerError"));

  cap.sink().Clear();
  Pass quiet(false, false);
  TracedServerError(quiet.ctx, commerr::New("x"));
  EXPECT_TRUE(cap.sink().Entries().empty());
}

TEST(Form2map, FirstValueTrimmed) {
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
  auto again = PopFromMap("action", m);
  ASSERT_FALSE(again);
  EXPECT_TRUE(commerr::Is(again.error(), ErrNoSuchKey));
  EXPECT_EQ(commerr::UnTrace(again.error()).Text(), "no such key: action");
  EXPECT_EQ(m, (Params{{"x", "1"}}));
}

}  // namespace
}  // namespace ctl_ng::tools
