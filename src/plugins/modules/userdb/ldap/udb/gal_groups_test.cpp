// The global address list and the group queries, each over one directory fixture with a
// table of expected answers.
#include <gtest/gtest.h>

#include <set>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"
#include "plugins/modules/userdb/ldap/udb/directory_fixture.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

using namespace testing;
using osteltypes::GALObjectInfo;
using Strs = std::vector<std::string>;

// "\xff\xd8\x00\x01" in base64: a photo is raw bytes, NUL included.
const char* kGal =
    "dn: uid=gu1,{base}\nobjectClass: inetOrgPerson\nobjectClass: extensibleObject\nuid: gu1\n"
    "cn: gu1\nsn: One\ndisplayName: User One\nmail: gu1@x.test\nemail: a1@x.test;a2@x.test\n"
    "telephoneNumber: +1 555 0100\njpegPhoto:: /9gAAQ==\no: Org\ntitle: Boss\n"
    "postalAddress: Street 1\ndescription: 1990-01-02\n\n"
    "dn: uid=gu2,{base}\nobjectClass: inetOrgPerson\nuid: gu2\ncn: gu2\nsn: Two\n"
    "displayName: User Two\nmail: both@x.test\n\n"
    "dn: uid=gu3,{base}\nobjectClass: inetOrgPerson\nuid: gu3\ncn: gu3\nsn: Three\n"
    "displayName: No Mail\n\n"
    "dn: cn=gg1,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: gg1\n"
    "mail: gg1@x.test\nmember: uid=gu1,{base}\n\n"
    "dn: cn=gboth,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: gboth\n"
    "mail: both@x.test\nmember: uid=gu1,{base}\n\n"
    "dn: cn=ga1,{base}\nobjectClass: organizationalRole\nobjectClass: extensibleObject\ncn: ga1\n"
    "mail: ga1@x.test\ndescription: gu1@x.test\n";

// Holds no subtree of its own; each test adds its own from an LDIF.
class GalTest : public DirectoryTest {
 protected:
  // Maps every GAL field to an attribute of the fixture; the birthday is read from description,
  // and group and alias names from cn.
  LdapConnectionParams Gal(const Subtree& t) const {
    LdapConnectionParams p = Params(t);
    p.EmailGroups = p.EmailRedirect = true;
    p.AliasObjectclass = "organizationalRole";
    p.AliasMailAttr = "mail";
    p.GALUserNameAttr = "displayName";
    p.GALUserEmailAttr = "mail";
    p.GALUserAltEmailAttr = "email";
    p.GALUserPhoneAttr = "telephoneNumber";
    p.GALUserPhotoAttr = "jpegPhoto";
    p.GALUserBirthdayAttr = "description";
    p.GALUserAddressAttr = "postalAddress";
    p.GALUserOrganizationAttr = "o";
    p.GALUserRoleAttr = "title";
    p.GALGroupNameAttr = p.GALAliasNameAttr = "cn";
    p.GALGroupEmailAttr = p.GALAliasEmailAttr = "mail";
    return p;
  }
  // Formats each record as "Name <address>", so a list compares in order as one string per record.
  static Strs Emails(const std::vector<GALObjectInfo>& l) {
    Strs out;
    for (const auto& i : l) out.push_back(i.DisplayName + " <" + i.Email + ">");
    return out;
  }
};

TEST_F(GalTest, ListsUsersThenGroupsThenAliases) {
  Subtree t(kGal);
  LdapConnectionParams all = Gal(t);
  LdapConnectionParams no_groups = all;
  no_groups.EmailGroups = false;
  LdapConnectionParams filtered = all;
  // Written without outer parentheses, since GALFind wraps it; it keeps one entry of each kind.
  filtered.GALObjectsFilter = "|(cn=gu1)(cn=gg1)(cn=ga1)";
  struct Case {
    const char* name;
    const LdapConnectionParams& p;
    Strs want;
  } cases[] = {
      {"everything", all,
       {"User One <gu1@x.test>", "User Two <both@x.test>", "gg1 <gg1@x.test>",
        "gboth <both@x.test>", "ga1 <ga1@x.test>"}},
      {"groups off", no_groups, {"User One <gu1@x.test>", "User Two <both@x.test>", "ga1 <ga1@x.test>"}},
      {"GAL filter", filtered, {"User One <gu1@x.test>", "gg1 <gg1@x.test>", "ga1 <ga1@x.test>"}},
  };
  for (const auto& tc : cases) {
    auto l = Open(tc.p)->GetGALAllUsersInfos(c_);
    ASSERT_TRUE(l.has_value()) << tc.name << ": " << l.error().Text();
    EXPECT_EQ(Emails(*l), tc.want) << tc.name;
  }

  // l[0] is gu1, l[1] is gu2 and l[2] is the group gg1, following the order of the first case.
  auto l = *Open(all)->GetGALAllUsersInfos(c_);
  const GALObjectInfo& u1 = l[0];
  EXPECT_EQ(u1.AltEmails, (Strs{"a1@x.test", "a2@x.test"}));
  // Built with an explicit length of four, so the NUL byte is part of the expected photo.
  EXPECT_EQ(u1.Photo, std::string("\xff\xd8\x00\x01", 4));
  EXPECT_EQ(u1.Phone, "+1 555 0100");
  EXPECT_EQ(u1.Birthday, "1990-01-02");
  EXPECT_EQ(u1.Address, "Street 1");
  EXPECT_EQ(u1.Organization, "Org");
  EXPECT_EQ(u1.Role, "Boss");
  EXPECT_EQ(l[1].AltEmails, Strs{""});  // the attribute is set, the entry has no value
  // Group records never get alternate addresses, since only user records read that attribute.
  EXPECT_TRUE(l[2].AltEmails.empty());
}

TEST_F(GalTest, FindsOneAddressUserFirst) {
  Subtree t(kGal);
  auto conn = Open(Gal(t));
  struct Case {
    const char* addr;
    std::string want;  // empty: no record
  } cases[] = {
      {"both@x.test", "User Two <both@x.test>"},
      {" gg1@x.test ", "gg1 <gg1@x.test>"},
      {"ga1@x.test", "ga1 <ga1@x.test>"},
      {"unknown@x.test", ""},
  };
  for (const auto& tc : cases) {
    auto r = conn->GetGALObjectInfo(c_, tc.addr);
    ASSERT_TRUE(r.has_value()) << tc.addr << ": " << r.error().Text();
    // A found record is formatted through Emails by wrapping it in a one-element list.
    EXPECT_EQ(*r ? Emails({**r}).front() : "", tc.want) << tc.addr;
  }
  // A text that is not an address is an error here, not an empty answer.
  EXPECT_TRUE(commerr::Is(conn->GetGALObjectInfo(c_, "gu1").error(), plugin_errors::ErrInvalidEmail));
}

// mu1 names A through seeAlso, and A and B name each other, so a member-of walk from mu1 loops. C
// has no mail, P lists mu1 by name, and mu2 has no seeAlso.
const char* kGalGroups =
    "dn: uid=mu1,{base}\nobjectClass: inetOrgPerson\nuid: mu1\ncn: mu1\nsn: mu1\n"
    "mail: mu1@x.test\nseeAlso: cn=A,{base}\n\n"
    "dn: uid=mu2,{base}\nobjectClass: inetOrgPerson\nuid: mu2\ncn: mu2\nsn: mu2\nmail: mu2@x.test\n\n"
    // A and B name each other as their parent group: a cycle.
    "dn: cn=A,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: A\n"
    "mail: a@x.test\nmember: uid=mu1,{base}\nseeAlso: cn=B,{base}\n\n"
    "dn: cn=B,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\ncn: B\n"
    "mail: b@x.test\nmember: cn=A,{base}\nseeAlso: cn=A,{base}\n\n"
    "dn: cn=C,{base}\nobjectClass: groupOfNames\ncn: C\nmember: uid=mu2,{base}\n\n"
    "dn: cn=P,{base}\nobjectClass: posixGroup\ncn: P\ngidNumber: 9\nmemberUid: mu1\n";

class GroupQueryTest : public DirectoryTest {};

TEST_F(GroupQueryTest, GroupsOfAUserAndOfTheSource) {
  Subtree t(kGalGroups);
  // member finds groups by their member attribute, and member_of follows seeAlso from the user
  // instead. by_name uses posixGroup with memberUid, and off turns group addresses off.
  LdapConnectionParams member = Params(t);
  member.EmailGroups = true;
  LdapConnectionParams member_of = member;
  member_of.MemberofAttr = "seeAlso";
  LdapConnectionParams by_name = member;
  by_name.GroupObjectclass = "posixGroup";
  by_name.GroupMemberAttr = "memberUid";
  by_name.GroupMemberDn = false;
  LdapConnectionParams off = member;
  off.EmailGroups = false;

  struct Case {
    const char* name;
    const LdapConnectionParams& p;
    // Each case calls a different query on a fresh connection.
    std::function<Result<Strs>(ActiveConn&, const ctx::Context&)> call;
    Strs want;
    bool sorted;  // compare as sets
  };
  // Captures a pointer to a string literal, which outlives every call.
  auto groups_of = [](const char* a) {
    return [a](ActiveConn& cn, const ctx::Context& c) { return cn.UserGroups(c, a); };
  };
  auto names = [](ActiveConn& cn, const ctx::Context& c) { return cn.GroupList(c); };
  auto mails = [](ActiveConn& cn, const ctx::Context& c) { return cn.GroupEmailList(c); };
  // Expected: the member-of walk gives A, then B, and stops when B leads back to A. Direct
  // membership gives only A, since B holds A but not mu1. Turning groups off empties the group
  // lists but not UserGroups, and C without mail appears as an empty address.
  Case cases[] = {
      {"member-of walks up, cycle ends", member_of, groups_of(" mu1@x.test"), {"A", "B"}, false},
      {"member-of without a value", member_of, groups_of("mu2@x.test"), {}, false},
      {"no address", member_of, groups_of("mu1"), {}, false},
      {"direct groups only", member, groups_of("mu1@x.test"), {"A"}, false},
      {"direct groups of another", member, groups_of("mu2@x.test"), {"C"}, false},
      {"members by name", by_name, groups_of("mu1@x.test"), {"P"}, false},
      {"groups off leaves user groups", off, groups_of("mu1@x.test"), {"A"}, false},
      {"all names", member, names, {"A", "B", "C"}, true},
      {"all addresses, one group without", member, mails, {"", "a@x.test", "b@x.test"}, true},
      {"names with groups off", off, names, {}, true},
      {"addresses with groups off", off, mails, {}, true},
  };
  for (const auto& tc : cases) {
    auto r = tc.call(*Open(tc.p), c_);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    // Only the list queries are sorted; UserGroups answers are compared in the order returned.
    if (tc.sorted) std::sort(r->begin(), r->end());
    EXPECT_EQ(*r, tc.want) << tc.name;
  }
  // An unbalanced additional user filter must make the member-of lookup fail rather than return no
  // groups.
  LdapConnectionParams broken = member_of;
  broken.UserAddSearchFilter = "(x";
  EXPECT_FALSE(Open(broken)->UserGroups(c_, "mu1@x.test").has_value());
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::udb
