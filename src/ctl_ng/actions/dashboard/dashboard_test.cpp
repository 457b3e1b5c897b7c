// The dashboard over an in-memory pass: its blocks in order with the hosts and addresses the
// plugins name, the DAV and mail-client blocks in both modes, and the failures (returned or
// thrown) of every block ending in the server error page.
#include "ctl_ng/actions/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/dashboard/test_env.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::actions::dashboard {
namespace {

using plaztk::htmlprobe::Doc;
using testing::ConsoleEnv;
using testing::Html;
using testing::IsServerError;

// The captions of the dashboard's own rows.
const std::string kBlockCaptions = "//tbody/tr/th";

// Goes through actions::Do with the "main" action as the administrator, so dispatch is exercised
// too. A failed call is recorded and yields an empty Result.
plaztk::tk::Result Dashboard(ConsoleEnv& env, bool books) {
  structs::Session s;
  s.User = "admin";
  s.IsAdmin = true;
  s.HaveCalendarsAndBooks = books;
  Params p;
  auto r = actions::Do(env.c, s, "main", p);
  EXPECT_TRUE(r);
  return r ? *r : plaztk::tk::Result{};
}

// A block alone (a table row) inside the table it belongs in, so it parses as a browser
// would see it.
std::string InTable(const El& block) {
  // The "/html/body/table/tbody/..." paths in ConnectionBlocksTest depend on this wrapper.
  return "<table><tbody>" + block->Html(0) + "</tbody></table>";
}

// Only spaces and newlines are stripped. A string made only of them becomes empty, because
// erase(0, npos) clears it and npos + 1 wraps to 0.
std::vector<std::string> Trimmed(std::vector<std::string> v) {
  for (auto& s : v) {
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
  }
  return v;
}

// Runs in secure mode with books, so all eight blocks, DAV included, must appear in this order.
TEST(DashboardTest, BlocksInOrderWithTheNamedHostsAndAddresses) {
  ConsoleEnv env;
  env.Secure();
  auto r = Dashboard(env, true);
  ASSERT_EQ(r.Title, "Информационная панель");
  Doc d(Html(r));
  EXPECT_EQ(Trimmed(d.Strings(kBlockCaptions)),
            (std::vector<std::string>{
                "Почтовые ящики", "Очередь SMTP", "Интернет-домены", "Антиспам/антивирус",
                "Параметры подключения почтовых клиентов", "Параметры подключения адресных книг",
                "Параметры подключения календарей", "Рекомендации для зоны DNS"}));
  // Row 2 is the SMTP queue; its text is the plugin description joined with the host.
  EXPECT_EQ(Trimmed(d.Strings("//tbody/tr[2]/td/div")),
            (std::vector<std::string>{"Memory queue, queue.internal"}));
  // The empty style shows that a present queue gets no warning colour.
  EXPECT_EQ(d.String("//tbody/tr[2]/th/span/@style"), "");
  // example.test with its storage and provider, other.test with a provider only.
  const std::string domains = "//tbody/tr[3]/td/table/tr";
  EXPECT_EQ(Trimmed(d.Strings(domains + "/th")),
            (std::vector<std::string>{"example.test", "other.test"}));
  // Cells of the first domain: the storage with its host, then the provider with both LDAP URIs.
  EXPECT_EQ(Trimmed(d.Strings(domains + "[1]/td/table/tr/td")),
            (std::vector<std::string>{"Memory storage, store.internal",
                                      "LDAP users, ldap://one.internal, ldaps://two.internal"}));
  // other.test has no storage, so only the storage caption is coloured.
  EXPECT_EQ(d.Strings(domains + "[2]/td/table/tr/th/span/@style"),
            (std::vector<std::string>{"background: #fbe1df;", ""}));
  // No milter address is set, so no prefix appears, and scanning is off.
  EXPECT_EQ(Trimmed(d.Strings("//tbody/tr[4]/td/table/tr/td")),
            (std::vector<std::string>{"Статус: выключен"}));
}

// The removed actions and the failing queue host must only drop the suffixes; the page still
// renders.
TEST(DashboardTest, FailedHostAndAddressQuestionsLeaveTheDescriptions) {
  ConsoleEnv env;
  env.storage->actions.erase(env.storage->actions.find("get_host"));
  env.udb->actions.erase(env.udb->actions.find("get_ldap_connection_uris"));
  env.queue->actions["get_host"] = [](const ctx::Context&, osteltypes::DoArgs&) {
    return commerr::Result<std::any>(commerr::Unexpected(osteltypes::testing::ErrFakeFailure));
  };
  Doc d(Html(Dashboard(env, false)));
  EXPECT_EQ(Trimmed(d.Strings("//tbody/tr[2]/td/div")), (std::vector<std::string>{"Memory queue"}));
  EXPECT_EQ(Trimmed(d.Strings("//tbody/tr[3]/td/table/tr[1]/td/table/tr/td")),
            (std::vector<std::string>{"Memory storage", "LDAP users"}));
}

// Each case makes one settings read fail, and expects the failure page with no dashboard caption
// in it.
TEST(DashboardTest, AnyFailingBlockIsTheServerErrorPage) {
  struct Case {
    const char* name;
    // Fails the n-th read (counted from 1) of key.
    const char* key;
    int nth;
    bool books;
  } cases[] = {
      {"mailbox count: storage list", "MailStorages", 1, false},
      {"queue: chosen store", "SmtpQueue", 1, false},
      {"domains: provider list", "UserDBProviders", 1, false},
      {"anti-spam: thrown", "MilterScan", 1, false},
      {"mail clients: thrown", "IMAPListenPort", 1, false},
      {"DAV: thrown", "DAVPortHTTPS", 1, true},
      {"DNS: key store", "dkim|example.test|dnsTxt", 1, false},
      {"DNS: thrown", "ServerName", 2, false},
  };
  // Without books, GetMailBlock makes the first ServerName read, so the nth 2 in the last case
  // lets that read pass and fails a later one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsoleEnv env;
    env.Secure();
    // The counter is shared because the lambda is captured by value yet must be seen after the
    // run.
    auto reads = std::make_shared<std::atomic<int>>(0);
    // The increment runs only for Get operations on the chosen key, thanks to short-circuiting, so
    // exactly the nth matching read fails.
    env.db->fail_if = [tc, reads](std::string_view op, const std::string& key) {
      return op.rfind("Get", 0) == 0 && key == tc.key && ++*reads == tc.nth;
    };
    auto r = Dashboard(env, tc.books);
    // A positive count proves the key was actually read, so a case cannot pass without its failure
    // happening.
    EXPECT_GT(reads->load(), 0);
    EXPECT_TRUE(IsServerError(r)) << Html(r);
    EXPECT_EQ(Html(r).find("Почтовые ящики"), std::string::npos);
  }
}

// Crosses plain and secure mode with the administrator and a mailbox user. The secure case with
// port 0 checks the 8809 default.
TEST(ConnectionBlocksTest, ModesPortsAndLoginRows) {
  struct Case {
    const char* name;
    bool secure;
    int64_t dav_port;
    const char* user;
    std::vector<std::string> mail_ports;
    const char* encryption;
    const char* carddav;
    bool dav_login;
  } cases[] = {
      {"plain, administrator",
       false,
       8443,
       "admin",
       {"143", "25"},
       "",
       "Сертификаты не подключены",
       false},
      {"plain, mailbox user",
       false,
       8443,
       "bob@example.test",
       {"143", "25"},
       "",
       "Сертификаты не подключены",
       false},
      {"secure, mailbox user, port 0",
       true,
       0,
       "bob@example.test",
       {"993", "465"},
       "SSL/TLS",
       "https://mail.example.test:8809/carddav/",
       true},
      {"secure, administrator",
       true,
       8443,
       "admin",
       {"993", "465"},
       "SSL/TLS",
       "https://mail.example.test:8443/carddav/",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConsoleEnv env;
    if (tc.secure) env.Secure();
    // The DAV port is set before any block is built; the plain cases set it as well, but its value
    // is never shown there.
    ASSERT_FALSE(env.settings().HTTP->SslPort.Set(env.c, tc.dav_port));
    structs::Session s;
    s.User = tc.user;
    // Mirrors LoginRow: every user but "admin" expects a login row in both mail tables.
    const bool login = s.User != "admin";

    auto mail = GetMailBlock(env.c, s);
    ASSERT_TRUE(mail);
    Doc m(InTable(*mail));
    EXPECT_EQ(Trimmed(m.Strings("/html/body/table/tbody/tr/td/table/tr/th")),
              (std::vector<std::string>{"IMAP", "SMTP"}));
    for (int i = 1; i <= 2; ++i) {
      const std::string inner =
          "/html/body/table/tbody/tr/td/table/tr[" + std::to_string(i) + "]/td/table/tr";
      // Rows in order: server, port, encryption, authentication, then the login when present.
      std::vector<std::string> want{"mail.example.test", tc.mail_ports[i - 1], tc.encryption,
                                    "Простой пароль / Логин"};
      if (login) want.push_back(tc.user);
      EXPECT_EQ(Trimmed(m.Strings(inner + "/td")), want);
    }

    auto dav = GetDavBlocks(env.c, s);
    ASSERT_TRUE(dav);
    for (auto [block, caption, path] :
         {std::tuple{dav->first, "Параметры подключения адресных книг", "carddav"},
          std::tuple{dav->second, "Параметры подключения календарей", "caldav"}}) {
      Doc b(InTable(block));
      EXPECT_EQ(Trimmed(b.Strings("/html/body/table/tbody/tr/th")),
                (std::vector<std::string>{caption}));
      std::string url = tc.carddav;
      // The calendar URL is derived by replacing "/carddav/" (9 characters) with "/caldav/"; the
      // plain-mode message has no such part and stays as it is.
      if (std::string_view(path) == "caldav") {
        if (auto at = url.find("/carddav/"); at != std::string::npos) {
          url.replace(at, 9, "/caldav/");
        }
      }
      std::vector<std::string> want{url};
      // dav_login differs from login: a mailbox user gets no DAV login row in plain mode.
      if (tc.dav_login) want.push_back(tc.user);
      EXPECT_EQ(Trimmed(b.Strings("/html/body/table/tbody/tr/td/table/tr/td")), want);
    }
  }
}

}  // namespace
}  // namespace ctl_ng::actions::dashboard
