// One short-lived, bound connection to the directory of one LDAP user-database source, and
// every directory query built on it: the paged search, the password check of a login, user
// lookups and alias expansion. A connection serves one request of one task; whoever opens
// it closes it (the destructor does too). Directory failures are errors for the caller,
// never an empty answer, so nobody mistakes an unreachable directory for "no such user".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/helpers/string_set.h"
#include "libs/osteltypes/records.h"
#include "plugins/modules/userdb/ldap/structs/ldap_connection_params.h"

struct ldap;  // libldap's handle, kept out of this header

namespace plugins::modules::userdb::ldap::udb {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using structs::LdapConnectionParams;

enum class Scope { kBase, kSubtree };

// Searches ask the server for this many entries a page and gather every page.
inline constexpr int kPageSize = 400;

struct Attribute {
  std::string Name;
  std::vector<std::string> Values;  // raw bytes for binary values
};

// A directory entry as the server sent it: its DN and its attributes in order.
struct Entry {
  std::string DN;
  std::vector<Attribute> Attributes;

  // The values of the first attribute of that name, letter case ignored (servers answer in
  // the schema's spelling, settings are typed by people); empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;
  // The first of those values, or the empty text.
  std::string First(std::string_view name) const;
};

// RFC 4515 section 3: NUL, "(", ")", "*", "\" and every byte above 0x7F become "\" and
// two hexadecimal digits, so an outside value only ever matches itself.
std::string EscapeFilter(std::string_view value);
// An address holds at least one "@".
bool IsEmail(std::string_view text);
// The value of the first attribute of a DN's first RDN ("u1" for "uid=u1,ou=x"); empty
// when the DN does not parse.
std::string FirstRDNValue(const std::string& dn);

// The time-out of dialling, and of each bind and search answer, on every later connection
// (process-wide; 10 s until set).
void SetConnectTimeout(std::chrono::seconds timeout);

class ActiveConn {
 public:
  ActiveConn(struct ldap* conn, LdapConnectionParams params);
  ~ActiveConn();
  ActiveConn(const ActiveConn&) = delete;
  ActiveConn& operator=(const ActiveConn&) = delete;

  void CloseConn();

  // A paged search; an empty base means ConnectBaseDN and an empty attribute list asks for
  // every user attribute. Any failure is an error (also logged at debug level).
  Result<std::vector<Entry>> Search(const Context& c, const std::string& base,
                                    const std::string& filter, Scope scope,
                                    const std::vector<std::string>& attrs);
  // A base read of one entry; a DN that does not exist (or does not parse) reads as no entry.
  Result<std::vector<Entry>> Read(const Context& c, const std::string& dn,
                                  const std::string& filter, const std::vector<std::string>& attrs);

  // Whether the password is right for the login (and, for a master login, the login is in
  // the master-users group). Only "invalid email" and directory failures are errors; a
  // password that no server could be asked about (every bind failed other than by refusing
  // the credentials) is such a failure, not a wrong password, whether an entry names the
  // login or not.
  Result<bool> CheckAuth(const Context& c, const std::string& login, const std::string& password,
                         bool master);

  Result<std::string> UserByEmail(const Context& c, const std::string& email);
  Result<std::string> NormalizeEmail(const Context& c, const std::string& email);
  // The quota in MB; -1 when the directory holds none.
  Result<int64_t> UserQuotaMB(const Context& c, const std::string& email);

  // The mailbox addresses an address stands for, in no particular order; empty for a
  // plain mailbox.
  Result<std::vector<std::string>> ExpandAlias(const Context& c, const std::string& email);
  Result<std::vector<std::string>> FindGroupMembers(const Context& c, const std::string& email,
                                                    helpers::StringSet& visited);
  Result<std::vector<std::string>> FindAlternateAddress(const Context& c, const std::string& email);
  Result<std::vector<std::string>> FindRedirects(const Context& c, const std::string& email,
                                                 helpers::StringSet& visited);

  // Global address list: the entries of users, groups and aliases whose display name and
  // address are both set; an empty address asks for every entry of the kind.
  Result<std::vector<osteltypes::GALObjectInfo>> GALFindUser(const Context& c, const std::string& email);
  Result<std::vector<osteltypes::GALObjectInfo>> GALFindGroup(const Context& c, const std::string& email);
  Result<std::vector<osteltypes::GALObjectInfo>> GALFindAlias(const Context& c, const std::string& email);
  // Users, then groups, then aliases.
  Result<std::vector<osteltypes::GALObjectInfo>> GetGALAllUsersInfos(const Context& c);
  // The user's entry before a group's before an alias's; none for an unknown address.
  Result<std::optional<osteltypes::GALObjectInfo>> GetGALObjectInfo(const Context& c,
                                                                    const std::string& email);

  // The names of the user's groups, in the order first met: with MemberofAttr set every
  // group above the user, otherwise the groups that list the user directly.
  Result<std::vector<std::string>> UserGroups(const Context& c, const std::string& email);
  // The names (addresses) of all groups, in no particular order; empty with groups off.
  Result<std::vector<std::string>> GroupList(const Context& c);
  Result<std::vector<std::string>> GroupEmailList(const Context& c);

  const LdapConnectionParams Params;

 private:
  enum class GALKind { kUser, kGroup, kAlias };
  Result<std::vector<osteltypes::GALObjectInfo>> GALFind(const Context& c, GALKind kind,
                                                         const std::string& email);
  Result<std::vector<std::string>> GroupAttrList(const Context& c, const std::string& attr);
  Error WalkUp(const Context& c, const std::string& dn, std::vector<std::string>& names);
  Error ExpandGroup(const Context& c, const std::string& group, helpers::StringSet& visited,
                    std::vector<std::string>& members);
  Result<bool> InMasterGroup(const Context& c, const std::string& user_dn);
  // The filter joined by AND with the additional user or group filter when that is set.
  std::string WithUserFilter(const std::string& f) const;
  std::string WithGroupFilter(const std::string& f) const;

  struct ldap* Conn;
};

// Binds to the first of the URIs that accepts the connection and the bind; every failure
// before it goes to the debug log. plugin_errors::ErrNotConnected (untraced) when none does.
Result<std::unique_ptr<ActiveConn>> Open(const Context& c, LdapConnectionParams params);
// The same with the source's stored settings; their load error is returned traced.
Result<std::unique_ptr<ActiveConn>> OpenConnection(const Context& c,
                                                   const std::string& sdb_plugin_root,
                                                   const std::string& source_id);

}  // namespace plugins::modules::userdb::ldap::udb
