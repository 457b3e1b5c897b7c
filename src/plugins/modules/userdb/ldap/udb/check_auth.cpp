// The password check of a login: find the login's entry over the service connection, then
// bind as that entry on every configured server in turn. Only a server's answer refuses
// the password; when none could be asked, the check fails instead. A login that names no
// entry meets the servers the same way, bound as an entry that cannot exist: whether a
// user is known never changes the answer.
#include <fmt/format.h>

#include <optional>

#include "libs/helpers/text.h"
#include "libs/journal/journal.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"
#include "plugins/modules/userdb/ldap/udb/dial.h"

namespace plugins::modules::userdb::ldap::udb {

namespace {

// The first component of the DN bound for a login without an entry.
constexpr const char* kAbsentRDN = "cn=ostel-no-such-entry";

}  // namespace

Result<bool> ActiveConn::CheckAuth(const Context& c, const std::string& login,
                                   const std::string& password, bool master) {
  const std::string email(helpers::TrimSpace(login));
  if (!IsEmail(email)) return commerr::Err(plugin_errors::ErrInvalidEmail);
  // An empty password would make a simple bind unauthenticated; refuse it before any
  // request reaches a server.
  if (password.empty()) return false;

  auto found = Search(c, "",
                      WithUserFilter(fmt::format("(&(objectClass={})({}={}))", Params.UserObjectclass,
                                                 Params.UserMailAttr, EscapeFilter(email))),
                      Scope::kSubtree, {"dn"});
  if (!found) return commerr::Err(found.error());
  // A login that names no entry is bound all the same, as an entry that cannot exist: a
  // server's answer refuses it, and when no server can be asked the check fails, as for a
  // known user.
  const bool known = !found->empty();
  const std::string user_dn =
      known ? found->front().DN
            : Params.ConnectBaseDN.empty() ? std::string(kAbsentRDN)
                                           : fmt::format("{},{}", kAbsentRDN, Params.ConnectBaseDN);

  // Every server is bound in turn, so each one sees (and may log or count) the login.
  bool ok = false;
  bool answered = false;         // a server took the bind or refused the credentials
  Error failure;                 // the first server that could not be asked
  std::optional<bool> in_group;  // the master test asks the same of every server
  for (const std::string& uri : Params.ConnectURIs) {
    auto ld = detail::Dial(uri);
    if (!ld) {
      journal::Debug(c, commerr::Trace(ld.error()));
      if (!failure) failure = ld.error();
      continue;
    }
    Error e = detail::Bind(*ld, uri, user_dn, password);
    detail::Unbind(*ld);
    if (e) {
      journal::Debug(c, commerr::Trace(e));
      if (commerr::Is(e, detail::ErrInvalidCredentials))
        answered = true;
      else if (!failure)
        failure = e;
      continue;
    }
    answered = true;
    if (!known) continue;
    if (!master) {
      ok = true;
      continue;
    }
    if (Params.MasterUserGroup.empty()) continue;
    if (!in_group) {
      auto r = InMasterGroup(c, user_dn);
      if (!r) return commerr::Err(r.error());
      in_group = *r;
    }
    ok = ok || *in_group;
  }
  // No server judged the password: the login is neither accepted nor refused.
  if (!answered && failure) return commerr::Err(failure);
  return ok;
}

Result<bool> ActiveConn::InMasterGroup(const Context& c, const std::string& user_dn) {
  const std::string member = Params.GroupMemberDn ? user_dn : FirstRDNValue(user_dn);
  if (!member.empty()) {
    auto listed = Search(
        c, "",
        WithGroupFilter(fmt::format("(&(objectClass={})({}={})({}={}))", Params.GroupObjectclass,
                                    Params.MasterUserGroupNameAttr,
                                    EscapeFilter(Params.MasterUserGroup), Params.GroupMemberAttr,
                                    EscapeFilter(member))),
        Scope::kSubtree, {"dn"});
    if (!listed) return commerr::Err(listed.error());
    if (!listed->empty()) return true;
  }
  if (Params.MemberofAttr.empty()) return false;
  auto group = Search(c, "",
                      WithGroupFilter(fmt::format("(&(objectClass={})({}={}))", Params.GroupObjectclass,
                                                  Params.MasterUserGroupNameAttr,
                                                  EscapeFilter(Params.MasterUserGroup))),
                      Scope::kSubtree, {"dn"});
  if (!group) return commerr::Err(group.error());
  if (group->empty()) return false;
  auto self = Read(c, user_dn,
                   WithUserFilter(fmt::format("({}={})", Params.MemberofAttr,
                                              EscapeFilter(group->front().DN))),
                   {"dn"});
  if (!self) return commerr::Err(self.error());
  return !self->empty();
}

}  // namespace plugins::modules::userdb::ldap::udb
