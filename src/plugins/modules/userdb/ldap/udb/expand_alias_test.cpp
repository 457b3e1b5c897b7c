// Alias expansion over one directory of nested and cyclic groups, a group by member names,
// aliases (one a group member, one mixing a group with a plain mailbox) and an alternate
// address, checked as sets.
#include <gtest/gtest.h>

#include <set>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"
#include "plugins/modules/userdb/ldap/udb/directory_fixture.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

using namespace testing;
using Set = std::set<std::string>;

std::string User(const std::string& uid, const std::string& extra = "") {
  return "dn: uid=" + uid + ",{base}\nobjectClass: inetOrgPerson\nobjectClass: extensibleObject\n"
         "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\nmail: " + uid + "@x.test\n" + extra + "\n";
}

// Also holds a member DN with no entry (uid=gone), a group address stored in capitals (G2), and a
// posixGroup listing names including one with no entry. It also holds two organizationalRole
// aliases redirecting through description, with a2's value ending in a comma.
const char* kGroups =
    // g1 holds u1, the group g2 and the alias a1; g2 holds u2 and g1 again.
    "dn: cn=g1,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: g1\n"
    "mail: g1@x.test\nmember: uid=u1,{base}\nmember: cn=g2,{base}\nmember: cn=a1,{base}\n"
    "member: uid=gone,{base}\n\n"
    "dn: cn=g2,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: g2\n"
    "mail: G2@x.test\nmember: uid=u2,{base}\nmember: cn=g1,{base}\n\n"
    // A group by member names.
    "dn: cn=rg,{base}\nobjectClass: posixGroup\nobjectClass: extensibleObject\ncn: rg\n"
    "gidNumber: 7\nmail: rg@x.test\nmemberUid: u3\nmemberUid: u4\nmemberUid: nobody\n\n"
    "dn: cn=a1,{base}\nobjectClass: organizationalRole\nobjectClass: extensibleObject\ncn: a1\n"
    "mail: a1@x.test\ndescription: U3@x.test, ext@other.test\n\n"
    "dn: cn=a2,{base}\nobjectClass: organizationalRole\nobjectClass: extensibleObject\ncn: a2\n"
    "mail: a2@x.test\ndescription: g1@x.test, Plain@x.test,\n\n";

class ExpandAliasTest : public DirectoryTest {
 protected:
  // The subtree is added when the fixture is constructed, so every case of a test reads the same
  // data.
  ExpandAliasTest()
      : t_(User("u1") + User("u2") + User("u3") + User("u4") + User("u5", "email: alt@x.test\n") +
           kGroups) {}

  LdapConnectionParams All() const {
    LdapConnectionParams p = Params(t_);
    p.EmailGroups = p.EmailAlternate = p.EmailRedirect = true;
    p.AlternateMailAttr = "email";
    p.AliasObjectclass = "organizationalRole";
    p.AliasMailAttr = "mail";
    p.AliasRedirectAttr = "description";
    return p;
  }
  // Opens a fresh connection per call. A failed open has already been reported, and the empty set
  // then lets the remaining cases run.
  Set Expand(const LdapConnectionParams& p, const std::string& addr) {
    auto conn = Open(p);
    if (!conn) return {};
    auto r = conn->ExpandAlias(c_, addr);
    EXPECT_TRUE(r.has_value()) << addr << ": " << r.error().Text();
    return r ? Set(r->begin(), r->end()) : Set{};
  }

  Subtree t_;
};

TEST_F(ExpandAliasTest, ExpandsToTheMailboxesBehindAnAddress) {
  LdapConnectionParams all = All();
  LdapConnectionParams by_name = all;
  by_name.GroupObjectclass = "posixGroup";
  by_name.GroupMemberAttr = "memberUid";
  by_name.GroupMemberDn = false;
  by_name.UserRDNAttr = "uid";
  LdapConnectionParams off = all;
  off.EmailGroups = off.EmailAlternate = off.EmailRedirect = false;
  LdapConnectionParams users_only = all;
  users_only.UserAddSearchFilter = "(uid=u1)";

  // Traced from g1: u1; g2 gives u2 and stops at g1, already visited; a1 is visited before its
  // redirect lookup, so its destinations come as written, lowercased; uid=gone reads nothing.
  const Set g1 = {"u1@x.test", "u2@x.test", "u3@x.test", "ext@other.test"};
  struct Case {
    const char* name;
    const LdapConnectionParams& p;
    std::string addr;
    Set want;
  } cases[] = {
      {"nested groups with a cycle and an alias member", all, "g1@x.test", g1},
      {"the other end of the cycle, in another case", all, " G2@X.test ", g1},
      {"an alias of two plain mailboxes", all, "a1@x.test", {"u3@x.test", "ext@other.test"}},
      {"a redirect mixing a group and a mailbox", all, "a2@x.test",
       {"u1@x.test", "u2@x.test", "u3@x.test", "ext@other.test", "plain@x.test"}},
      {"an alternate address", all, "alt@x.test", {"u5@x.test"}},
      {"a plain mailbox", all, "u1@x.test", {}},
      {"no address", all, "g1", {}},
      {"members by name", by_name, "rg@x.test", {"u3@x.test", "u4@x.test"}},
      {"groups off", off, "g1@x.test", {}},
      {"alternates off", off, "alt@x.test", {}},
      {"aliases off", off, "a1@x.test", {}},
      {"members outside the additional filter", users_only, "g1@x.test", {"u1@x.test"}},
  };
  // Results are compared as sets, so order and duplicates from the member walk are not checked.
  // "g1" is not an address and yields an empty set, not an error.
  for (const auto& tc : cases) EXPECT_EQ(Expand(tc.p, tc.addr), tc.want) << tc.name;
}

TEST_F(ExpandAliasTest, ADirectoryFailureFailsTheExpansion) {
  LdapConnectionParams broken = All();
  // The unbalanced additional group filter enters the member read filter, so the g1 expansion must
  // fail rather than return what it found before.
  broken.GroupAddSearchFilter = "(cn=";
  auto conn = Open(broken);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->ExpandAlias(c_, "g1@x.test").has_value());
  // After CloseConn the directory queries are expected to fail, and the alias expansion must
  // report that rather than return an empty list.
  conn->CloseConn();
  EXPECT_FALSE(conn->ExpandAlias(c_, "a1@x.test").has_value());
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::udb
