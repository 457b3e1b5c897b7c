// The storage and source pages over a real pass context (SQLite settings in a temporary
// folder, the real plugin pool) with plugin doubles whose forms hold a password.
#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/mailstore/entry_rules.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ctl_ng::actions {
namespace {

namespace e = plaztk::elements;
using osteltypes::testing::FakeStorage;
using osteltypes::testing::FakeUserDB;
using plaztk::htmlprobe::Doc;

// The page's block and its controls joined, so the checks see everything the user would.
std::string Html(const plaztk::tk::Result& r) {
  std::string out = r.Block ? r.Block->Html(0) : "";
  for (const auto& el : r.Controls) out += el ? el->Html(0) : "";
  return out;
}

// Posted as the password in every form; neither the page nor the journal may ever contain it.
constexpr const char* kTyped = "Typed pw 9";

class SourcePagesTest : public ::testing::Test {
 protected:
  // Both doubles get the same two rows: a text "host" defaulting to "db.local" and a password
  // "Pass".
  SourcePagesTest() {
    const osteltypes::SettingsDescriptor rows = {
        {osteltypes::kSettingText, "host", "Host", "db.local"},
        {osteltypes::kSettingPassword, "Pass", "Password", ""},
    };
    for (osteltypes::testing::FakeBase* p :
         std::initializer_list<osteltypes::testing::FakeBase*>{store_.get(), users_.get()}) {
      p->empty_rows = rows;
      // A plugin that quotes what it was given, the password included.
      p->actions["check"] = [this](const ctx::Context&, osteltypes::DoArgs& a) {
        // pass_ chooses the outcome; a failing check quotes the password in its error, so the page
        // has to mask it.
        if (pass_) return commerr::Result<std::any>(std::any());
        auto pw = std::any_cast<std::string>(a.at("Pass"));
        return commerr::Result<std::any>(
            commerr::Unexpected(commerr::New("login refused for password " + pw)));
      };
    }
  }
  // Each call gets a fresh session; a failed dispatch fails the test and yields an empty Result.
  plaztk::tk::Result Do(const std::string& action, e::Params p) {
    structs::Session s;
    auto r = actions::Do(env_.c, s, action, p);
    EXPECT_TRUE(r) << action;
    return r ? *r : plaztk::tk::Result{};
  }

  ostel_testing::PassEnv env_;
  // Each double is registered under the name the forms post as storage_type or provider_type.
  std::shared_ptr<FakeStorage> store_ = env_.Add(std::make_shared<FakeStorage>("fakeStore"));
  std::shared_ptr<FakeUserDB> users_ = env_.Add(std::make_shared<FakeUserDB>("fakeUsers"));
  bool pass_ = false;
};

TEST_F(SourcePagesTest, FormAfterACheckNeverShowsThePostedPassword) {
  struct Case {
    const char* action;
    e::Params form;
    const char* typed;  // field whose typed value must come back
  } cases[] = {
      {"mailstor_check",
       {{"idx", "0"},
        {"storage_type", "fakeStore"},
        {"plugin_name", "fakeStore"},
        {"mail_domain", "Typed.Example"},
        {"host", "typed-host"},
        {"Pass", kTyped}},
       "mail_domain"},
      {"userdb_check",
       {{"idx", "0"},
        {"provider_type", "fakeUsers"},
        {"plugin_name", "fakeUsers"},
        {"name", "Typed name"},
        {"use_in_gal", "on"},
        {"mail_domain", "Typed.Example"},
        {"host", "typed-host"},
        {"Pass", kTyped}},
       "name"},
  };
  // Both families under both check outcomes: four runs with the same expectations.
  for (bool pass : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.action) + (pass ? " passing" : " failing"));
      pass_ = pass;
      journal::ScopedCapture log;
      auto r = Do(tc.action, tc.form);
      const std::string html = Html(r);
      Doc d(html);
      EXPECT_EQ(html.find(kTyped), std::string::npos);
      EXPECT_FALSE(log.sink().HasSubstr(kTyped));
      // Exactly one alert: the success one, or on failure the danger one with the password masked
      // as "***".
      EXPECT_EQ(d.Count(pass ? "//div[@class='alert alert-success']"
                             : "//div[@class='alert alert-danger'][contains(., '***')]"),
                1u)
          << html;
      EXPECT_EQ(d.String("//input[@name='host']/@value"), "typed-host");
      EXPECT_EQ(d.String(std::string("//input[@name='") + tc.typed + "']/@value"),
                tc.form.at(tc.typed));
      // Typed host and key field come back, but the password field is always empty.
      EXPECT_EQ(d.String("//input[@name='Pass']/@value"), "");
      // With idx 0 the form still posts an add action after the check.
      EXPECT_EQ(d.String("//form[@id='form']/input[@name='action']/@value").substr(0, 4), "add_");
      // Nothing is left under the temporary id.
      EXPECT_TRUE(store_->stored.empty());
      EXPECT_TRUE(users_->stored.empty());
    }
  }
  // The source's flag comes back as posted.
  Doc d(Html(Do("userdb_check", cases[1].form)));
  EXPECT_EQ(d.String("//input[@name='use_in_gal'][@type='hidden']/@value"), "on");
}

TEST_F(SourcePagesTest, EditFormOfAStoredSourceAndItsControlPanel) {
  pass_ = true;
  // A source added with a password, a mixed-case domain and a name holding markup.
  Do("add_usedb_provider_settings", {{"idx", "0"},
                                     {"provider_type", "fakeUsers"},
                                     {"plugin_name", "fakeUsers"},
                                     {"name", "<b>Src</b>"},
                                     {"use_in_gal", "off"},
                                     {"mail_domain", "Src.Example"},
                                     {"host", "h1"},
                                     {"Pass", kTyped}});
  auto list = ostelfuncs::GetUserProviders(env_.c);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& rec = list->front();
  // The stored domain is the lower-cased form of the typed "Src.Example".
  EXPECT_EQ(rec.MailDomain, "src.example");
  EXPECT_EQ(users_->stored.at(rec.SourceID).at("Pass"), kTyped);

  // idx 1 is the first registry entry, since 0 means a new one.
  auto edit = Do("edit_userdb_provider", {{"idx", "1"}});
  const std::string html = Html(edit);
  Doc d(html);
  EXPECT_EQ(edit.Title, "Параметры провайдера БД пользователей домена src.example");
  EXPECT_EQ(html.find(kTyped), std::string::npos);
  EXPECT_EQ(d.String("//input[@name='host']/@value"), "h1");
  // The name comes back as the text typed, markup included as characters.
  EXPECT_EQ(d.String("//input[@name='name']/@value"), "<b>Src</b>");
  EXPECT_EQ(d.String("//form[@id='form']/input[@name='id']/@value"), rec.SourceID);

  // The panel hands the source id to the plugin; any other answer than a page is an error.
  auto ctl = Do("userdb_ctl",
                {{"sub_action", "main"}, {"PluginName", "fakeUsers"}, {"SourceID", rec.SourceID}});
  // The double's Web answer is no page, so the panel shows the error page, yet the plugin was
  // called once with the source id and the sub_action.
  EXPECT_EQ(ctl.Title, "Ошибка");
  ASSERT_EQ(users_->CallsOf("Web").size(), 1u);
  EXPECT_EQ(users_->CallsOf("Web")[0].args, (std::vector<std::string>{rec.SourceID, "main"}));
}

// Accepted domains are lower-cased, Cyrillic and punycode included; blanks, punctuation only, "/",
// "|" and tabs are refused.
TEST(EntryRulesTest, MailDomains) {
  ostel_testing::PassEnv env;
  struct Case {
    const char* typed;
    const char* accepted;  // nullptr: refused
  } cases[] = {
      {"Example.ORG", "example.org"},
      {"ПРИМЕР.Рф", "пример.рф"},
      {"q", "q"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"", nullptr},
      {"  ", nullptr},
      {"-", nullptr},
      {"...", nullptr},
      {"..", nullptr},
      {"a/b", nullptr},
      {"x|y", nullptr},
      {"a\tb", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.typed);
    auto got = mailstore::AcceptMailDomain(env.c, tc.typed);
    EXPECT_EQ(got.has_value(), tc.accepted != nullptr);
    if (got && tc.accepted) {
      EXPECT_EQ(*got, tc.accepted);
    }
  }
  // The explicit length keeps the NUL inside the string, and such a domain is refused.
  EXPECT_FALSE(mailstore::AcceptMailDomain(env.c, std::string("a\0b", 3)));
}

}  // namespace
}  // namespace ctl_ng::actions
