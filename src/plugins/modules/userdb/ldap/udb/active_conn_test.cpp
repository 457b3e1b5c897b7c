// Opening, searching, the password check and the lookups of one address, against the
// shared test slapd with a subtree of each test's own.
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/settings.h"
#include "plugins/modules/userdb/ldap/udb/dial.h"
#include "plugins/modules/userdb/ldap/udb/directory_fixture.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

using namespace testing;
namespace pe = plugin_errors;

// Fixture entries, each serving a later case. U1's mail differs in letter case from the logins
// that reach it, and u1 carries a numeric employeeNumber. U2's employeeNumber has a unit suffix,
// and its seeAlso names the masters group. U3 is a DN member of masters, and u1 is a memberUid of
// pmasters. The mail of "star" holds a literal "*", and "stxr" is what that "*" would also match
// as a wildcard. Jorg's displayName holds bytes above 0x7F.
std::string Users() {
  return "dn: uid=u1,{base}\nobjectClass: inetOrgPerson\nuid: u1\ncn: U One\nsn: One\n"
         "mail: U1@X.test\nemployeeNumber: 2048\nuserPassword: " + Ssha("pw1") + "\n\n"
         "dn: uid=u2,{base}\nobjectClass: inetOrgPerson\nuid: u2\ncn: U Two\nsn: Two\n"
         "mail: u2@x.test\nemployeeNumber: 2048MB\nseeAlso: cn=masters,{base}\n"
         "userPassword: " + Ssha("pw2") + "\n\n"
         "dn: uid=u3,{base}\nobjectClass: inetOrgPerson\nuid: u3\ncn: U Three\nsn: Three\n"
         "mail: u3@x.test\nuserPassword: " + Ssha("pw3") + "\n\n"
         "dn: uid=star,{base}\nobjectClass: inetOrgPerson\nuid: star\ncn: Star\nsn: Star\n"
         "mail: st*r@x.test\n\n"
         "dn: uid=stxr,{base}\nobjectClass: inetOrgPerson\nuid: stxr\ncn: Stxr\nsn: Stxr\n"
         "mail: stxr@x.test\n\n"
         "dn: uid=jorg,{base}\nobjectClass: inetOrgPerson\nuid: jorg\ncn: Jorg\nsn: Jorg\n"
         "mail: jorg@x.test\ndisplayName: j\xc3\xb6rg@x.test\n\n"
         "dn: cn=masters,{base}\nobjectClass: groupOfNames\ncn: masters\nmember: uid=u3,{base}\n\n"
         "dn: cn=pmasters,{base}\nobjectClass: posixGroup\ncn: pmasters\ngidNumber: 100\n"
         "memberUid: u1\n";
}

class ActiveConnTest : public DirectoryTest {};

// Each step keeps the same Params but changes the URIs or the credentials to reach one branch of
// Open.
TEST_F(ActiveConnTest, OpensOnTheFirstServerThatDialsAndBinds) {
  Subtree t("");
  LdapConnectionParams p = Params(t);

  // With no URI at all, nothing is dialled and Open still reports ErrNotConnected rather than an
  // empty success.
  p.ConnectURIs = {};
  auto none = udb::Open(c_, p);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), pe::ErrNotConnected);

  // The unreachable URI comes first, so success proves Open moves on to the next URI, and the log
  // proves the dial failure was recorded.
  const std::string dead = "ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/";
  p.ConnectURIs = {dead, t.uri};
  p.ConnectBindDN = kRootDN;
  p.ConnectPassword = kRootPW;
  EXPECT_TRUE(Open(p));
  EXPECT_TRUE(log_.sink().HasSubstr("ldap: dial " + dead));

  // A server that answers but refuses the bind is no better than none, so Open gives
  // ErrNotConnected. The server's refusal text still reaches the debug log.
  p.ConnectURIs = {t.uri};
  p.ConnectPassword = "wrong-pw";
  auto refused = udb::Open(c_, p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), pe::ErrNotConnected);
  EXPECT_TRUE(log_.sink().HasSubstr("Invalid credentials"));

  // A DN without a password binds anonymously; a named bind with an empty password would
  // be refused by slapd as an unauthenticated bind.
  p.ConnectBindDN = "cn=nobody," + t.base;
  p.ConnectPassword = "";
  EXPECT_TRUE(Open(p));

  // No log line may hold the root password, the wrong password or the root bind DN, however the
  // opens above failed.
  for (const auto& e : log_.sink().Entries()) {
    EXPECT_EQ(e.message.find(kRootPW), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("wrong-pw"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(kRootDN), std::string::npos) << e.message;
  }

  // The source id is unknown before SaveSettings, and the error comes back traced, so it is
  // matched with commerr::Is and not compared equal.
  const std::string& root = tools::SdbPluginRoot();
  auto unknown = OpenConnection(c_, root, "s1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(commerr::Is(unknown.error(), pe::ErrNoSuchID));
  ASSERT_FALSE(tools::SaveSettings(c_, root, "s1", {{"CacheTTL", "10"}, {"ConnectURIs", t.uri}}));
  auto stored = OpenConnection(c_, root, "s1");
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ((*stored)->Params.ConnectURIs, std::vector<std::string>{t.uri});
}

// With kPageSize 400 and 410 users, the search needs a second page of 10. A size of exactly 410
// proves every page was gathered.
TEST_F(ActiveConnTest, SearchGathersEveryPageAndReportsFailures) {
  std::string ldif;
  // More than a page, fewer than the 500 entries slapd gives an anonymous search in all.
  constexpr int kUsers = kPageSize + 10;
  for (int i = 0; i < kUsers; ++i) {
    std::string n = "p" + std::to_string(i);
    ldif += "dn: uid=" + n + ",{base}\nobjectClass: inetOrgPerson\nuid: " + n + "\ncn: " + n +
            "\nsn: " + n + "\nmail: " + n + "@x.test\n\n";
  }
  Subtree t(ldif);
  auto conn = Open(Params(t));
  ASSERT_TRUE(conn);
  auto all = conn->Search(c_, "", "(objectClass=inetOrgPerson)", Scope::kSubtree, {"uid"});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->size(), size_t(kUsers));

  // An unparsable filter and a missing search base are both errors, while Read below turns a
  // missing DN into an empty answer.
  EXPECT_FALSE(conn->Search(c_, "", "(broken", Scope::kSubtree, {}).has_value());
  EXPECT_FALSE(conn->Search(c_, "ou=none," + t.base, "(uid=p1)", Scope::kSubtree, {}).has_value());
  auto missing = conn->Read(c_, "uid=none," + t.base, "(objectClass=*)", {"dn"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // The attribute is asked for as "MAIL" and read back as "Mail", so the name match ignores letter
  // case both ways.
  auto one = conn->Read(c_, "uid=p7," + t.base, "(objectClass=*)", {"MAIL"});
  ASSERT_TRUE(one.has_value() && one->size() == 1);
  EXPECT_EQ(one->front().First("Mail"), "p7@x.test");

  // After CloseConn the handle is gone, and Search must report an error.
  conn->CloseConn();
  EXPECT_FALSE(conn->Search(c_, "", "(uid=p1)", Scope::kSubtree, {}).has_value());
}

// A server that takes the connection and then never answers: binds and searches give up
// after the client's time-out instead of holding the caller for good.
TEST_F(ActiveConnTest, ASilentServerTimesOut) {
  // The socket listens on an ephemeral loopback port but never accepts. The kernel still completes
  // the TCP handshake from the backlog, so dialling succeeds and no LDAP answer ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // The time-out is process-wide. It is cut to 1 s to keep the test short and set back to the 10 s
  // default at the end, so later tests dial as usual.
  SetConnectTimeout(std::chrono::seconds(1));

  LdapConnectionParams p;
  p.ConnectURIs = {uri};
  p.ConnectBindDN = kRootDN;
  p.ConnectPassword = kRootPW;
  auto opened = udb::Open(c_, p);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), pe::ErrNotConnected);

  // Dialling alone succeeds against the silent port, which isolates the search's own time-out from
  // the bind's.
  auto ld = detail::Dial(uri);
  ASSERT_TRUE(ld.has_value()) << ld.error().Text();
  ActiveConn conn(*ld, p);
  EXPECT_FALSE(conn.Search(c_, "dc=x", "(uid=u1)", Scope::kSubtree, {"uid"}).has_value());

  SetConnectTimeout(std::chrono::seconds(10));
  ::close(fd);
}

// The escapes are lowercase hex of the byte: "*" 2a, "(" 28, ")" 29 and "\" 5c. A NUL inside the
// string survives as \00, and each byte above 0x7F is escaped on its own.
TEST(EscapeFilterTest, EscapesWhatRfc4515Requires) {
  EXPECT_EQ(EscapeFilter("plain@x.test"), "plain@x.test");
  EXPECT_EQ(EscapeFilter("a*(b)\\c"), "a\\2a\\28b\\29\\5cc");
  EXPECT_EQ(EscapeFilter(std::string("n\0l", 3)), "n\\00l");
  EXPECT_EQ(EscapeFilter("j\xc3\xb6rg"), "j\\c3\\b6rg");
  // FirstRDNValue decodes the escaped "\2C" back to a comma, and text that is not a DN yields
  // empty.
  EXPECT_EQ(FirstRDNValue("uid=a\\2Cb,ou=x"), "a,b");
  EXPECT_EQ(FirstRDNValue("not a dn"), "");
}

// One connection serves the table. The quota attribute is pointed at employeeNumber so the
// fixture's numbers act as quotas.
TEST_F(ActiveConnTest, LookupsOfOneAddress) {
  Subtree t(Users());
  LdapConnectionParams p = Params(t);
  p.UserQuotaAttr = "employeeNumber";
  auto conn = Open(p);
  ASSERT_TRUE(conn);

  struct TextCase {
    const char* name;
    std::function<Result<std::string>(ActiveConn&, const ctx::Context&)> call;
    std::string want;
    commerr::Error want_err;
  };
  // Builds a case that calls UserByEmail with the captured address, keeping the table rows short.
  auto ube = [](std::string a) {
    return [a](ActiveConn& cn, const ctx::Context& c) { return cn.UserByEmail(c, a); };
  };
  TextCase cases[] = {
      {"trimmed", ube("  u1@x.test \t"), "U1@X.test", {}},
      {"unknown", ube("nobody@x.test"), "", pe::ErrNoUser},
      {"no at", ube("u1"), "", pe::ErrInvalidEmail},
      {"star only matches itself", ube("st*r@x.test"), "st*r@x.test", {}},
      {"star is no wildcard", ube("s*@x.test"), "", pe::ErrNoUser},
      {"normalized",
       [](ActiveConn& cn, const ctx::Context& c) { return cn.NormalizeEmail(c, "u1@X.TEST"); },
       "U1@X.test",
       {}},
      {"normalize unknown",
       [](ActiveConn& cn, const ctx::Context& c) { return cn.NormalizeEmail(c, "nobody@x.test"); },
       "", pe::ErrNoUser},
      {"normalize no at",
       [](ActiveConn& cn, const ctx::Context& c) { return cn.NormalizeEmail(c, "u1"); }, "",
       pe::ErrInvalidEmail},
  };
  // Error cases compare with commerr::Is, because the returned errors may carry a trace around the
  // plugin error.
  for (const auto& tc : cases) {
    auto r = tc.call(*conn, c_);
    if (tc.want_err) {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_TRUE(commerr::Is(r.error(), tc.want_err)) << tc.name << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
      EXPECT_EQ(*r, tc.want) << tc.name;
    }
  }

  // value_or(0) keeps a failed call from passing as 2048 or -1. The value "2048MB" is an error
  // whose text names the value.
  EXPECT_EQ(conn->UserQuotaMB(c_, " u1@x.test").value_or(0), 2048);
  EXPECT_EQ(conn->UserQuotaMB(c_, "u3@x.test").value_or(0), -1);
  auto unit = conn->UserQuotaMB(c_, "u2@x.test");
  ASSERT_FALSE(unit.has_value());
  EXPECT_NE(unit.error().Text().find("2048MB"), std::string::npos);
  EXPECT_TRUE(commerr::Is(conn->UserQuotaMB(c_, "u1").error(), pe::ErrInvalidEmail));

  // Attribute names match whatever their letter case; values are escaped byte for byte.
  LdapConnectionParams q = Params(t);
  // Searching displayName with the raw bytes works only if EscapeFilter escapes each high byte so
  // that it still matches itself.
  q.UserMailAttr = "displayName";
  auto utf8 = Open(q)->UserByEmail(c_, "j\xc3\xb6rg@x.test");
  EXPECT_EQ(utf8.value_or(""), "j\xc3\xb6rg@x.test");
  q.UserMailAttr = "MAIL";
  EXPECT_EQ(Open(q)->UserByEmail(c_, "u2@x.test").value_or(""), "u2@x.test");
  EXPECT_EQ(Open(q)->UserQuotaMB(c_, "u1@x.test").value_or(0), -1);  // no quota attribute set

  // A broken additional filter is a directory failure, never "no such user".
  q.UserAddSearchFilter = "(ou=";
  auto broken = Open(q)->UserByEmail(c_, "u2@x.test");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(commerr::Is(broken.error(), pe::ErrNoUser)) << broken.error().Text();
}

// Each Relay counts the connections accepted toward the test server, which shows which servers
// CheckAuth dials.
TEST_F(ActiveConnTest, CheckAuthBindsAsTheUserOnEveryServer) {
  Subtree t(Users());
  Relay first(UriPort(t.uri)), second(UriPort(t.uri));
  LdapConnectionParams p = Params(t);
  p.ConnectURIs = {first.Uri(), second.Uri()};
  auto conn = Open(p);
  ASSERT_TRUE(conn);
  // Open stops at the first server that binds, so the second relay has seen nothing yet.
  ASSERT_EQ(first.Accepted(), 1);

  // A success adds one accept on each relay, because CheckAuth binds on every server, not just
  // until the first success.
  EXPECT_EQ(conn->CheckAuth(c_, " u1@x.test ", "pw1", false).value_or(false), true);
  EXPECT_EQ(first.Accepted(), 2);
  EXPECT_EQ(second.Accepted(), 1);

  // The counts stay the same: an empty password is refused before any server is dialled.
  EXPECT_EQ(conn->CheckAuth(c_, "u1@x.test", "", false).value_or(true), false);
  EXPECT_EQ(first.Accepted(), 2);
  EXPECT_EQ(second.Accepted(), 1);

  // The wrong password is refused, and the lookup of the user's entry does not open a new
  // connection.
  EXPECT_EQ(conn->CheckAuth(c_, "u1@x.test", "pw2", false).value_or(true), false);
  EXPECT_EQ(first.Accepted(), 3);
  EXPECT_EQ(second.Accepted(), 2);
  // A login without an entry is refused by the servers' answers, as a known one is: each
  // server is bound.
  for (const char* pw : {"pw1", "pw2"})
    EXPECT_EQ(conn->CheckAuth(c_, "nobody@x.test", pw, false).value_or(true), false) << pw;
  // Two unknown-login checks add two accepts on each relay (3→5, 2→4), the same traffic a known
  // login causes.
  EXPECT_EQ(first.Accepted(), 5);
  EXPECT_EQ(second.Accepted(), 4);
  auto no_at = conn->CheckAuth(c_, "u1", "pw1", false);
  ASSERT_FALSE(no_at.has_value());
  EXPECT_TRUE(commerr::Is(no_at.error(), pe::ErrInvalidEmail));

  LdapConnectionParams failover = Params(t);
  failover.ConnectURIs = {"ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/", t.uri};
  // With the dead URI first, the live server alone both accepts the right password and refuses the
  // wrong one.
  EXPECT_EQ(Open(failover)->CheckAuth(c_, "u1@x.test", "pw1", false).value_or(false), true);
  // One server answering is enough to refuse a password.
  EXPECT_EQ(Open(failover)->CheckAuth(c_, "u1@x.test", "pw2", false).value_or(true), false);

  // The search works, but no server can be asked about the password: no answer, which is
  // not a wrong password, whether the login names an entry or not.
  auto ld = detail::Dial(t.uri);
  ASSERT_TRUE(ld);
  ASSERT_FALSE(detail::Bind(*ld, t.uri, "", ""));
  LdapConnectionParams unreachable = Params(t);
  unreachable.ConnectURIs = {"ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/"};
  ActiveConn split(*ld, unreachable);
  for (const char* login : {"u1@x.test", "nobody@x.test"})
    for (const char* pw : {"pw1", "pw2"}) {
      auto down = split.CheckAuth(c_, login, pw, false);
      EXPECT_FALSE(down.has_value()) << login << " " << pw;
    }

  // Neither password may appear in any log line, whichever path the checks above took.
  for (const auto& e : log_.sink().Entries()) {
    EXPECT_EQ(e.message.find("pw1"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("pw2"), std::string::npos) << e.message;
  }
}

// Each Params variant picks one membership rule: member DN in a groupOfNames, memberUid RDN value
// in a posixGroup, or the user's seeAlso naming the group.
TEST_F(ActiveConnTest, MasterLoginsThroughMembersOrMemberOf) {
  Subtree t(Users());
  LdapConnectionParams by_dn = Params(t);
  by_dn.MasterUserGroupNameAttr = "cn";
  by_dn.MasterUserGroup = "masters";
  LdapConnectionParams member_of = by_dn;
  member_of.MemberofAttr = "seeAlso";
  LdapConnectionParams by_rdn = by_dn;
  by_rdn.GroupObjectclass = "posixGroup";
  by_rdn.GroupMemberAttr = "memberUid";
  by_rdn.GroupMemberDn = false;
  by_rdn.MasterUserGroup = "pmasters";
  LdapConnectionParams no_group = by_dn;
  no_group.MasterUserGroup = "";

  // Case holds Params by reference; the variants above outlive the loop.
  struct Case {
    const char* name;
    const LdapConnectionParams& p;
    const char* login;
    const char* pw;
    bool master;
    bool want;
  } cases[] = {
      {"DN member", by_dn, "u3@x.test", "pw3", true, true},
      {"not a member", by_dn, "u1@x.test", "pw1", true, false},
      {"plain login of a non-member", by_dn, "u1@x.test", "pw1", false, true},
      {"wrong password of a member", by_dn, "u3@x.test", "pw1", true, false},
      {"member-of attribute", member_of, "u2@x.test", "pw2", true, true},
      {"member-of mode without the attribute", member_of, "u1@x.test", "pw1", true, false},
      {"member-of off", by_dn, "u2@x.test", "pw2", true, false},
      {"RDN member", by_rdn, "u1@x.test", "pw1", true, true},
      {"RDN non-member", by_rdn, "u3@x.test", "pw3", true, false},
      {"no master group", no_group, "u3@x.test", "pw3", true, false},
  };
  for (const auto& tc : cases) {
    auto conn = Open(tc.p);
    ASSERT_TRUE(conn);
    auto r = conn->CheckAuth(c_, tc.login, tc.pw, tc.master);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(*r, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::udb
