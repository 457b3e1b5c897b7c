// The mailbox user's pages over an in-memory pass: the profile's first visit opening the
// mailbox, its blocks and its thrown failures, and the recovery-folder flag round trip.
#include "ctl_ng/actions/recovery/recovery.h"

#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/dashboard/test_env.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::actions::recovery {
namespace {

using dashboard::testing::ConsoleEnv;
using dashboard::testing::Html;
using dashboard::testing::IsServerError;
using plaztk::htmlprobe::Doc;

// The session of a mailbox in the domain that the test environment serves; the failure test below
// swaps it for one it does not serve.
structs::Session Bob() {
  structs::Session s;
  s.User = "bob@example.test";
  s.Domain = "example.test";
  return s;
}

// Runs a user action through the dispatcher. A missing result records a failure that names the
// action and yields an empty Result, so the caller's checks fail instead of dereferencing nothing.
plaztk::tk::Result UserPage(ConsoleEnv& env, structs::Session s, const std::string& action,
                            Params p = {}) {
  auto r = actions::UserDo(env.c, s, action, p);
  EXPECT_TRUE(r) << action;
  return r ? *r : plaztk::tk::Result{};
}

TEST(ProfileTest, FirstVisitOpensTheMailboxAndShowsTheUsersLogin) {
  // The same first visit is checked with the calendar and address book tables both off and on.
  for (bool books : {false, true}) {
    SCOPED_TRACE(books ? "with calendars" : "without calendars");
    ConsoleEnv env;
    env.Secure();
    structs::Session s = Bob();
    s.HaveCalendarsAndBooks = books;
    // No mailbox exists yet, so the later count shows that the visit itself created it.
    ASSERT_TRUE(env.storage->boxes.empty());
    auto r = UserPage(env, s, "main");
    EXPECT_EQ(r.Title, "Профиль пользователя: bob@example.test");
    EXPECT_TRUE(env.storage->boxes.count("bob@example.test"));
    Doc d(Html(r));
    // One table body without calendars, three with them.
    EXPECT_EQ(d.Count("//tbody/tr"), books ? 3u : 1u);
    // Each inner table (IMAP, SMTP and, with TLS on, the DAV ones) ends with the login row.
    EXPECT_EQ(d.Count("//table/tr[last()]/td[normalize-space(.)='bob@example.test']"),
              books ? 4u : 2u);
  }
}

TEST(ProfileTest, FailuresOfTheMailboxAndOfTheSettings) {
  ConsoleEnv env;
  // No storage serves the domain: the mailbox cannot be opened.
  structs::Session s = Bob();
  // A user and domain that the environment's storage does not serve.
  s.User = "carol@other.test";
  s.Domain = "other.test";
  EXPECT_TRUE(IsServerError(UserPage(env, s, "main")));

  // A setting that cannot be read is left to the request's failure handling.
  env.db->fail_if = [](std::string_view, const std::string& key) {
    return key == "IMAPListenPort";
  };
  Params p;
  s = Bob();
  // UserDo is called directly because UserPage expects a result, while here the failure is
  // expected to leave the call as a thrown commerr::Panic.
  EXPECT_THROW(UserDo(env.c, s, "main", p), commerr::Panic);
}

TEST(RecoveryTest, TheBoxShowsTheStoredFlagAndTheUpdateStoresIt) {
  ConsoleEnv env;
  // The check box value is read from the hidden input that carries it in the form.
  const std::string box = "//form//input[@type='hidden'][@name='show_recovery']/@value";
  {
    // Nothing is stored yet for bob, and the box shows "on", meaning the folder is not hidden.
    Doc d(Html(UserPage(env, Bob(), "recovery_settings")));
    EXPECT_EQ(d.String(box), "on");
    EXPECT_EQ(d.Count("//div[contains(@class,'alert')]"), 0u);
    EXPECT_EQ(d.String("//form/input[@name='action']/@value"), "recovery_settings_update");
    EXPECT_EQ(d.String("//form/input[@name='user_email']/@value"), "bob@example.test");
    EXPECT_EQ(d.String("//form/@action"), "/user_ctl");
  }
  // One post of the update: the posted text, the hide flag expected in storage and the box value
  // expected on the returned page.
  struct Case {
    const char* posted;  // nullptr: not posted
    bool hidden;
    const char* shown;
  } cases[] = {
      {"off", true, "off"}, {"on", false, "on"}, {nullptr, true, "off"}, {"On", true, "off"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.posted ? tc.posted : "missing");
    Params p;
    if (tc.posted) p["show_recovery"] = tc.posted;
    auto r = UserPage(env, Bob(), "recovery_settings_update", p);
    EXPECT_EQ(r.Title, "Настройки папки восстановления");
    // env.hidden is the environment's record of the stored flag for each mailbox.
    EXPECT_EQ(env.hidden.at("bob@example.test"), tc.hidden);
    Doc d(Html(r));
    EXPECT_EQ(d.String(box), tc.shown);
    EXPECT_EQ(d.String("//div[@class='alert alert-success']"), "Настройки обновлены");
  }
}

TEST(RecoveryTest, MessageEscapedAndStorageWithoutTheFlag) {
  ConsoleEnv env;
  // A message holding markup and the characters that need escaping.
  const std::string msg = "<b onclick=\"x\">&'</b>";
  auto r = UserPage(env, Bob(), "recovery_settings", {{"ok_msg", msg}});
  // The raw tag must not reach the HTML, yet the parsed alert text must equal the original
  // message.
  EXPECT_EQ(Html(r).find("<b onclick"), std::string::npos);
  EXPECT_EQ(Doc(Html(r)).String("//div[@class='alert alert-success']"), msg);

  for (const char* action : {"recovery_get_hide", "recovery_set_hide"}) {
    // With both storage actions removed, reading and writing the flag fail, and each page must
    // turn into the server error page.
    env.storage->actions.erase(env.storage->actions.find(action));
  }
  EXPECT_TRUE(IsServerError(UserPage(env, Bob(), "recovery_settings")));
  EXPECT_TRUE(
      IsServerError(UserPage(env, Bob(), "recovery_settings_update", {{"show_recovery", "on"}})));
}

}  // namespace
}  // namespace ctl_ng::actions::recovery
