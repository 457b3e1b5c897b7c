// The main settings page and update over an in-memory settings database: the stored values
// in the form, a failed read, what an update stopped part-way leaves stored, and a refused form.
#include "ctl_ng/actions/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ctl_ng/actions/dashboard/test_env.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::actions::settings {
namespace {

using dashboard::testing::ConsoleEnv;
using dashboard::testing::Html;
using dashboard::testing::IsServerError;
using plaztk::htmlprobe::Doc;

// The form as a page shows it; with changed, also another value of each field's kind
// (another choice, the number plus one, the text with more).
Params FormIn(const std::string& html, Params* changed = nullptr) {
  Doc d(html);
  Params form, other;
  // Fields of one kind with their values, in document order.
  auto kind = [&](const std::string& fields, const std::string& value, auto&& change) {
    auto names = d.Strings(fields + "/@name");
    auto values = d.Strings(fields + value);
    EXPECT_EQ(names.size(), values.size()) << fields;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      form[names[i]] = values[i];
      other[names[i]] = change(values[i]);
    }
  };
  kind("//form//input[@type='text']", "/@value", [](const std::string& v) { return v + "x"; });
  // A switch: "on" or "off" in the hidden field its checkbox sets.
  kind("//form//input[@type='hidden'][@name!='action']", "/@value",
       [](const std::string& v) { return std::string(v == "on" ? "off" : "on"); });
  kind("//form//input[@type='number']", "/@value",
       [](const std::string& v) { return std::to_string(std::stoll(v) + 1); });
  kind("//form//textarea", "", [](const std::string& v) { return v + "\nx"; });
  for (const auto& name : d.Strings("//form//select/@name")) {
    const std::string at = "//select[@name='" + name + "']/option";
    form[name] = d.String(at + "[@selected]/@value");
    for (const auto& choice : d.Strings(at + "/@value"))
      if (choice != form[name]) other[name] = choice;
  }
  EXPECT_EQ(form.size(), d.Count("//form//*[@name][@name!='action']"));
  if (changed) *changed = other;
  return form;
}

// The form as the page shows it for the stored values.
Params ShownForm(ConsoleEnv& env, Params* changed = nullptr) {
  structs::Session s;
  Params none;
  return FormIn(Html(Page(env.c, s, none)), changed);
}

// The keys whose shown value is not the one in before.
std::set<std::string> ShownNew(ConsoleEnv& env, const Params& before) {
  std::set<std::string> out;
  for (const auto& [key, v] : ShownForm(env))
    if (before.at(key) != v) out.insert(key);
  return out;
}

TEST(MainSettingsTest, PageShowsStoredValuesAndFailsWhole) {
  ConsoleEnv env;
  env.db->Put("FailedAuthWhitelist", std::vector<std::string>{"10.0.0.0/8", "127.0.0.1"});
  env.db->Put("RemoteTLSMinVer", std::string("1.2"));
  env.db->Put("AuthNeedTLS", true);
  Params form = ShownForm(env);
  EXPECT_EQ(form["FailedAuthWhitelist"], "10.0.0.0/8\n127.0.0.1");
  EXPECT_EQ(form["RemoteTLSMinVer"], "1.2");
  EXPECT_EQ(form["AuthNeedTLS"], "on");
  EXPECT_EQ(form["LMTPDelivery"], "off");
  EXPECT_EQ(form["IMAPListenPort"], "143");
  EXPECT_EQ(form["LMTPPort"], "0");
  EXPECT_EQ(form["Vardir"], "");

  env.db->ClearWritten();
  env.db->fail_if = [](std::string_view, const std::string& key) {
    return key == "BanTimeMinutes";
  };
  structs::Session s;
  Params none;
  auto r = Page(env.c, s, none);
  EXPECT_TRUE(IsServerError(r));
  EXPECT_EQ(Html(r).find("<form"), std::string::npos);
  EXPECT_TRUE(env.db->Written().empty());
}

// The update stores the form one key at a time, in one order, and stops at the first
// failure: whoever reads the settings then finds every key before it new and every key from
// it on as it was, never a mix.
TEST(MainSettingsTest, AnUpdateStoppedPartWayLeavesTheKeysBeforeTheStopNew) {
  std::vector<std::string> order;  // the keys in the order the update stores them
  Params form, before;
  {
    ConsoleEnv env;
    before = ShownForm(env, &form);
  }
  for (size_t allowed = 0; allowed < before.size(); ++allowed) {
    SCOPED_TRACE(allowed);
    ConsoleEnv env;
    env.db->FailWritesAfter(int(allowed));
    structs::Session s;
    EXPECT_TRUE(IsServerError(Update(env.c, s, form)));
    // What was new one step earlier, and one key more.
    std::set<std::string> now_new = ShownNew(env, before);
    ASSERT_EQ(now_new.size(), allowed);
    for (const auto& key : order) now_new.erase(key);
    if (allowed > 0) {
      ASSERT_EQ(now_new.size(), 1u);
      order.push_back(*now_new.begin());
    }
  }
  ASSERT_GT(before.size(), 40u);

  // A number that does not parse, or a number field missing, stops the update at its key.
  // Text is stored trimmed, lists one entry a line without blanks, and a text field left out
  // of the post as empty (so it reads as it was).
  struct Case {
    const char* key;
    bool missing;
  } cases[] = {{"RetryBeforeNotify", false}, {"SMTPMaxClients", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ConsoleEnv env;
    Params posted = form;
    posted["ServerName"] = "  mail.new.test ";
    posted["FullallowedHosts"] = "10.0.0.0 / 8\n\n  HOST.Example \r\n";
    posted.erase("SMTPListenIP");
    if (tc.missing) {
      posted.erase(tc.key);
    } else {
      posted[tc.key] = "12x";
    }
    structs::Session s;
    EXPECT_TRUE(IsServerError(Update(env.c, s, posted)));
    auto stop = std::find(order.begin(), order.end(), tc.key);
    ASSERT_NE(stop, order.end());
    std::set<std::string> stored(order.begin(), stop);
    ASSERT_TRUE(stored.erase("SMTPListenIP"));
    EXPECT_EQ(ShownNew(env, before), stored);
    const auto& st = env.settings();
    EXPECT_EQ(*st.Srv->ServerName.Get(env.c), "mail.new.test");
    EXPECT_EQ(*st.SMTP->Access.FullAllowedHosts.Get(env.c),
              (std::vector<std::string>{"10.0.0.0/8", "host.example"}));
    EXPECT_EQ(*st.SMTP->ListenIP.Get(env.c), "");
  }
}

TEST(MainSettingsTest, RefusedFormStoresNothingAndComesBackWithTheReason) {
  struct Case {
    const char* key;
    const char* value;
    const char* reason;
  } cases[] = {
      {"ServerName", "",
       "Поле «Имя сервера (используется в приветствии SMTP и в HELO/EHLO)» не "
       "может быть пустым"},
      {"ServerName", " \t ",
       "Поле «Имя сервера (используется в приветствии SMTP и в HELO/EHLO)» "
       "не может быть пустым"},
      {"IMAPListenPort", "70000", "Поле «Порт IMAP»: 70000 не номер порта (1-65535)"},
      {"SMTPSListenPort", "0", "Поле «Порт SMTPS (SSL)»: 0 не номер порта (1-65535)"},
      {"LMTPPort", "-25", "Поле «Порт LMTP»: -25 не номер порта (1-65535)"},
      {"DAVPortHTTPS", "65536", "Поле «Порт HTTPS»: 65536 не номер порта (0-65535)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    ConsoleEnv env;
    Params form = ShownForm(env);
    form["LMTPPort"] = "24";
    form["WebInboxCn"] = "Входящие 2";
    form["AuthNeedTLS"] = "on";
    form[tc.key] = tc.value;
    env.db->ClearWritten();
    structs::Session s;
    auto r = Update(env.c, s, form);
    EXPECT_FALSE(IsServerError(r));
    EXPECT_TRUE(env.db->Written().empty());
    Doc d(Html(r));
    EXPECT_EQ(d.String("//div[@role='alert']"), tc.reason);
    Params shown = FormIn(Html(r));
    EXPECT_EQ(shown[tc.key], tc.value);
    EXPECT_EQ(shown["WebInboxCn"], "Входящие 2");
    EXPECT_EQ(shown["AuthNeedTLS"], "on");
  }
}

}  // namespace
}  // namespace ctl_ng::actions::settings
