// The settings-database, queue-store and tools pages over a real pass context (SQLite
// settings in a temporary folder, the real plugin pool) with plugin doubles.
#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ctl_ng::actions {
namespace {

namespace e = plaztk::elements;
using osteltypes::SettingsDescriptor;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeQueue;
using plaztk::htmlprobe::Doc;

// Renders the block and then each control into one string, with null elements adding nothing, so
// the XPath probes see the whole page.
std::string Html(const plaztk::tk::Result& r) {
  std::string out = r.Block ? r.Block->Html(0) : "";
  for (const auto& el : r.Controls) out += el ? el->Html(0) : "";
  return out;
}

// Both the title and the phrase in the body must match before a page counts as the server error
// page.
bool IsServerError(const plaztk::tk::Result& r) {
  return r.Title == "Ошибка" && Html(r).find("ошибка сервера") != std::string::npos;
}

// A tools plugin whose console page answers what the test sets.
class WebMisc final : public osteltypes::testing::FakeBase, public osteltypes::MiscPlugin {
 public:
  explicit WebMisc(std::string name) : FakeBase(std::move(name), osteltypes::kMisc) {}
  // Returned unchanged by Web, whatever name, sub-action or form values it receives.
  commerr::Result<std::any> answer;
  commerr::Result<std::any> Web(const ctx::Context&, const std::string&, const std::string&,
                                const osteltypes::FormValues&) override {
    return answer;
  }
};

class PluginPagesTest : public ::testing::Test {
 protected:
  // Both queue doubles share one text row and one password row, so a check can show the password
  // being masked.
  PluginPagesTest() {
    const SettingsDescriptor rows = {
        {osteltypes::kSettingText, "spool", "Spool", "/var/spool/x"},
        {osteltypes::kSettingPassword, "Pass", "Password", ""},
    };
    pg_->empty_rows = rows;
    sq_->empty_rows = rows;
    // The angle brackets in this description check that the edit caption escapes it.
    pg_->desc = "PostgreSQL <queue>";
    sq_->desc = "Files queue";
    // Only pgQueue answers get_check_block, so check-row appears on its form and not on
    // filesQueue's.
    pg_->actions["get_check_block"] = [](const ctx::Context&, osteltypes::DoArgs&) {
      return commerr::Result<std::any>(
          osteltypes::ElementList{e::Tr(e::Td(e::Text("check-row")))});
    };
  }
  // Runs one action with a fresh session. A failed dispatch fails the test and returns an empty
  // result, so later expectations fail instead of dereferencing nothing.
  plaztk::tk::Result Do(const std::string& action, e::Params p) {
    structs::Session s;
    auto r = actions::Do(env_.c, s, action, p);
    EXPECT_TRUE(r) << action;
    return r ? *r : plaztk::tk::Result{};
  }

  // Members initialise in declaration order, so env_ exists before the two fakes are added to its
  // pool.
  ostel_testing::PassEnv env_;
  std::shared_ptr<FakeQueue> pg_ = env_.Add(std::make_shared<FakeQueue>("pgQueue"));
  std::shared_ptr<FakeQueue> sq_ = env_.Add(std::make_shared<FakeQueue>("filesQueue"));
};

// The options come in the order filesQueue, pgQueue, and the first is preselected. new=true and
// action=edit_smtp_queue are the hidden fields the select posts.
TEST_F(PluginPagesTest, TypeChoiceListsPluginsByNameFirstSelected) {
  {
    auto r = Do("smtp_queue_type", {});
    Doc d(Html(r));
    EXPECT_EQ(r.Title, "Выбор типа очереди SMTP");
    EXPECT_EQ(d.Strings("//select[@name='queue_type']/option/@value"),
              (std::vector<std::string>{"filesQueue", "pgQueue"}));
    EXPECT_EQ(d.String("//option[@selected]/@value"), "filesQueue");
    EXPECT_EQ(d.String("//input[@name='new']/@value"), "true");
    EXPECT_EQ(d.String("//input[@name='action']/@value"), "edit_smtp_queue");
  }
}

TEST_F(PluginPagesTest, CheckShowsTheOutcomeAndKeepsTheTypedValues) {
  // The cases cover a passing check, a failure that quotes the typed password, and a traced
  // failure whose trace lines must stay off the page.
  struct Case {
    const char* name;
    commerr::Error err;
    bool traced;
    const char* box;
    const char* text;
  } cases[] = {
      {"passes", {}, false, "alert-success", "Проверка пройдена"},
      {"fails", commerr::New("cannot reach s3cret host"), false, "alert-danger",
       "cannot reach *** host"},
      {"fails traced", commerr::New("spool missing"), true, "alert-danger", "spool missing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the traced case wraps the error, so UnTrace has trace lines to strip; the check that
    // the test file's name is absent from the HTML guards that stripping.
    commerr::Error err = tc.traced ? commerr::Trace(tc.err) : tc.err;
    // Captured by value and reassigned for each case, replacing the previous case's check action.
    pg_->actions["check"] = [err](const ctx::Context&, osteltypes::DoArgs&) {
      if (err) return commerr::Result<std::any>(commerr::Unexpected(err));
      return commerr::Result<std::any>(std::any());
    };
    // The capture is scoped to one case, so the log expectations see only this request.
    journal::ScopedCapture log;
    auto r = Do("smtp_queue_check", {{"plugin_name", "pgQueue"},
                                     {"new", "true"},
                                     {"queue_type", "pgQueue"},
                                     {"spool", "/srv/<typed>"},
                                     {"Pass", "s3cret"}});
    const std::string html = Html(r);
    Doc d(html);
    EXPECT_EQ(r.Title, "Параметры новой очереди SMTP");
    EXPECT_EQ(d.String("//div[contains(@class,'" + std::string(tc.box) + "')]"), tc.text);
    // Exactly one alert appears, because NoteCheck clears the other message key.
    EXPECT_EQ(d.Count("//div[contains(@class,'alert')]"), 1u);
    EXPECT_EQ(html.find("plugin_pages_test"), std::string::npos);
    EXPECT_EQ(html.find("s3cret"), std::string::npos);
    // The typed spool value, brackets included, is redrawn in place of the descriptor's
    // /var/spool/x.
    EXPECT_EQ(d.String("//form[@id='form']//input[@name='spool']/@value"), "/srv/<typed>");
    EXPECT_EQ(d.String("//form[@id='form']/input[@name='new']/@value"), "true");
    EXPECT_EQ(d.String("//form[@id='form']/input[@name='action']/@value"), "save_smtp_queue");
    EXPECT_EQ(d.Count("//td[normalize-space(.)='check-row']"), 1u);
    if (tc.err) {
      // Only the failing cases expect their message in the log, and the plain failure expects it
      // already masked.
      EXPECT_TRUE(log.sink().HasSubstr(tc.text));
    }
    EXPECT_FALSE(log.sink().HasSubstr("s3cret"));
  }
  // No case of the check saves anything to the plugin.
  EXPECT_TRUE(pg_->stored.empty());
}

// filesQueue gives no check block, yet its form still has one submit button and shows its
// description in the type row.
TEST_F(PluginPagesTest, FormWithoutCheckBlockStillSaves) {
  auto r = Do("edit_smtp_queue", {{"new", "true"}, {"queue_type", "filesQueue"}});
  Doc d(Html(r));
  EXPECT_EQ(d.Count("//td[normalize-space(.)='check-row']"), 0u);
  EXPECT_EQ(d.Count("//form[@id='form']//input[@type='submit']"), 1u);
  EXPECT_EQ(d.Count("//form[@id='form']//td[normalize-space(.)='Files queue']"), 1u);
}

TEST_F(PluginPagesTest, QueuePageSaveAndChangeTypeControl) {
  auto empty = Do("smtp_queue", {});
  EXPECT_NE(Html(empty).find("Очередь SMTP ещё не настроена"), std::string::npos);
  EXPECT_NE(Html(empty).find("Новая очередь"), std::string::npos);

  // Saving stores the posted spool value and makes pgQueue the SMTP queue. The queue page then
  // offers its control panel with sub_action=main and PluginName=pgQueue.
  auto saved = Do("save_smtp_queue", {{"plugin_name", "pgQueue"}, {"spool", "/q"}});
  Doc d(Html(saved));
  EXPECT_EQ(saved.Title, "Очередь SMTP");
  EXPECT_EQ(d.Count("//button[sub='(PostgreSQL <queue>)']"), 1u) << Html(saved);
  EXPECT_EQ(d.String("//input[@name='sub_action']/@value"), "main");
  EXPECT_EQ(d.String("//input[@name='PluginName']/@value"), "pgQueue");
  EXPECT_EQ(pg_->stored[""].at("spool"), "/q");
  EXPECT_EQ(ostelfuncs::GetSmtpQueue(env_.c)->value().PluginName, "pgQueue");

  // The current queue's form: stored values shown, the change-type control with two plugins.
  auto edit = Do("edit_smtp_queue", {});
  EXPECT_EQ(edit.Title, "Редактирование параметров очереди SMTP");
  EXPECT_NE(Html(edit).find("Сменить тип обработчика"), std::string::npos);
  // With filesQueue unset only one queue plugin is left, and with nothing to change to, the
  // change-type control disappears.
  env_.pool->Unset("filesQueue", osteltypes::kSmtpQueue);
  EXPECT_EQ(Html(Do("edit_smtp_queue", {})).find("Сменить тип обработчика"), std::string::npos);

  // Tampered or missing names store nothing.
  pg_->stored.clear();
  // An unknown name, an empty name and a missing name all give the error page.
  for (e::Params p : {e::Params{{"plugin_name", "nope"}}, e::Params{{"plugin_name", ""}},
                      e::Params{}}) {
    EXPECT_TRUE(IsServerError(Do("save_smtp_queue", p)));
  }
  EXPECT_TRUE(IsServerError(Do("edit_smtp_queue", {{"new", "true"}, {"queue_type", "x"}})));
  EXPECT_TRUE(pg_->stored.empty());
}

TEST_F(PluginPagesTest, ControlPanelResultKinds) {
  auto misc = env_.Add(std::make_shared<WebMisc>("tool"));
  plaztk::tk::Result page;
  page.Title = "Tool page";
  page.Block = e::Text("tool-body");
  struct Case {
    const char* name;
    commerr::Result<std::any> answer;
    e::Params params;
    bool ok;
  } cases[] = {
      {"page", std::any(page), {{"sub_action", "main"}, {"PluginName", "tool"}}, true},
      {"not a page", std::any(std::string("x")), {{"sub_action", "main"}, {"PluginName", "tool"}},
       false},
      {"error", commerr::Unexpected(ErrFakeFailure), {{"sub_action", "main"}, {"PluginName", "tool"}},
       false},
      {"no sub_action", std::any(page), {{"PluginName", "tool"}}, false},
      {"unknown plugin", std::any(page), {{"sub_action", "main"}, {"PluginName", "other"}}, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One plugin instance is reused, with its answer swapped for each case.
    misc->answer = tc.answer;
    journal::ScopedCapture log;
    auto r = Do("misc_ctl", tc.params);
    EXPECT_EQ(IsServerError(r), !tc.ok);
    if (tc.ok) {
      EXPECT_NE(Html(r).find("tool-body"), std::string::npos);
    }
    // Only a non-page answer logs the invalidText that Ctl hands to CtlResult.
    if (std::string(tc.name) == "not a page") {
      EXPECT_TRUE(log.sink().HasSubstr("misc_ctl returns invalid result"));
    }
  }
  // The list shows the plugin with its panel button.
  misc->desc = "<Tool>";
  Doc d(Html(Do("misc", {})));
  EXPECT_EQ(d.String("//button/b"), "<Tool>");
  EXPECT_EQ(d.String("//input[@name='PluginName']/@value"), "tool");
}

// Without tools plugins, both misc and edit_misc show the notice and ignore plugin_name, and
// misc_ctl for any name is the error page.
TEST_F(PluginPagesTest, ToolsPageWithoutPlugins) {
  for (const char* action : {"misc", "edit_misc"}) {
    auto r = Do(action, {{"plugin_name", "x"}});
    EXPECT_EQ(r.Title, "Инструменты");
    EXPECT_NE(Html(r).find("Нет установленных модулей инструментов"), std::string::npos);
  }
  EXPECT_TRUE(IsServerError(Do("misc_ctl", {{"sub_action", "main"}, {"PluginName", "x"}})));
}

TEST_F(PluginPagesTest, SettingsDbPagesOfTheOpenDatabase) {
  auto sqlite = plugins::modules::settingsdb::sqlite::New();
  const std::string name = *sqlite->GetName(env_.c);
  // Set's returned error is empty on success.
  ASSERT_FALSE(env_.pool->Set(env_.c, name, osteltypes::kSettingsDB, sqlite));
  Doc page(Html(Do("settingsdb", {})));
  EXPECT_EQ(page.Count("//button[sub]"), 1u);
  EXPECT_EQ(page.String("//input[@name='action']/@value"), "edit_settingsdb");

  // The check of relative/dir fails with one danger alert, and the typed value stays in the form.
  auto checked = Do("settingsdb_check", {{"plugin_name", name}, {"DatabaseDir", "relative/dir"}});
  Doc d(Html(checked));
  EXPECT_EQ(checked.Title, "Настройка текущей БД параметров");
  EXPECT_EQ(d.Count("//div[contains(@class,'alert-danger')]"), 1u);
  EXPECT_EQ(d.String("//input[@name='DatabaseDir']/@value"), "relative/dir");
  // One settings-database plugin: nothing to change to.
  EXPECT_EQ(Html(checked).find("Сменить тип БД параметров"), std::string::npos);

  // The SQLite plugin's control panel is the error page both with sub_action and without it.
  EXPECT_TRUE(IsServerError(Do("settingsdb_ctl", {{"sub_action", "main"}, {"PluginName", name}})));
  EXPECT_TRUE(IsServerError(Do("settingsdb_ctl", {{"PluginName", name}})));
  // An unknown plugin name on save is the error page.
  EXPECT_TRUE(IsServerError(Do("save_settingsdb", {{"plugin_name", "nope"}})));
}

}  // namespace
}  // namespace ctl_ng::actions
