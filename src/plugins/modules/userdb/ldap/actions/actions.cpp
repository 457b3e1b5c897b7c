/*
 * Actions of the LDAP user database, found by name in the table DoActions returns and called with
 * a Context and DoArgs. The group and membership actions first read the common arguments through
 * Read. They answer through CachedQuery, which uses the shared cache holder and opens a directory
 * connection only on a miss. GetConfig and GetUris read the stored source settings instead. Check
 * opens a connection to look up a given email. GetCheckBlock only builds the form row that posts
 * the check.
 */
#include "plugins/modules/userdb/ldap/actions/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/userdb/ldap/cache/cache.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/settings.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::actions {
namespace {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Result;
using ctx::Context;
using osteltypes::Arg;
using osteltypes::DoArgs;
using osteltypes::TextList;
using Holder = std::shared_ptr<cache::Holder>;

// The arguments every action reads.
struct Common {
  // Settings root, passed on to OpenConnection.
  std::string root;
  // Source id. It starts every cache key, so sources never share entries.
  std::string source;
  // Lifetime given to each entry stored in the cache.
  std::chrono::seconds ttl;
  // Shared cache holder; Read refuses a null one.
  Holder cache;
};

// Returns the error of the first argument that is missing or fails Arg. A null cache holder gives
// a wrapped ErrInvalidActionArgument.
Result<Common> Read(const DoArgs& args) {
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto source = Arg<std::string>(args, "source_id");
  if (!source) return Err(source.error());
  auto ttl = Arg<int64_t>(args, "cache_ttl");
  if (!ttl) return Err(ttl.error());
  auto holder = Arg<Holder>(args, "cache");
  if (!holder || !*holder)
    return Err(commerr::Wrap(osteltypes::ErrInvalidActionArgument, "argument cache is empty"));
  return Common{*root, *source, std::chrono::seconds(*ttl), *holder};
}

// A cached answer, or one asked of the directory over a fresh service connection and then
// stored. Failures are never stored.
template <class V, class Query>
Result<V> CachedQuery(const Context& c, const Common& a, cache::Cache<V>& cache,
                      const std::string& key, Query query) {
  // A hit returns at once and opens no connection.
  if (auto hit = cache.Get(key)) return *hit;
  auto conn = udb::OpenConnection(c, a.root, a.source);
  if (!conn) return Err(conn.error());
  // One connection per miss, closed after the query whatever it returned.
  Result<V> r = query(**conn);
  (*conn)->CloseConn();
  // The error goes back before Set, so the next call asks the directory again.
  if (!r) return Err(r.error());
  cache.Set(key, *r, a.ttl);
  return r;
}

Result<std::any> GetConfig(const Context& c, const DoArgs& args) {
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  auto source = Arg<std::string>(args, "source_id");
  // When both are missing, the root's error is reported.
  if (!root || !source) return Err((root ? source : root).error());
  auto p = tools::GetSettings(c, *root, *source);
  if (!p) return Err(p.error());
  // The bind password stays in the settings database.
  p->ConnectPassword.clear();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps the fields in the order ForEachField visits them.
  structs::ForEachField(*p, [&](const char* name, const auto& field) { j[name] = field; });
  return std::any(std::move(j));
}

Result<std::any> GetUris(const Context& c, const DoArgs& args) {
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  auto source = Arg<std::string>(args, "source_id");
  if (!root || !source) return Err((root ? source : root).error());
  auto p = tools::GetSettings(c, *root, *source);
  if (!p) return Err(p.error());
  return std::any(TextList(std::move(p->ConnectURIs)));
}

Result<std::any> GroupNames(const Context& c, const DoArgs& args) {
  auto a = Read(args);
  if (!a) return Err(a.error());
  // Group names are cached under the bare source id.
  auto r = CachedQuery(c, *a, a->cache->GroupListCache, a->source,
                       [&](udb::ActiveConn& cn) { return cn.GroupList(c); });
  if (!r) return Err(r.error());
  return std::any(TextList(std::move(*r)));
}

Result<std::any> GroupEmails(const Context& c, const DoArgs& args) {
  auto a = Read(args);
  if (!a) return Err(a.error());
  // A key of its own, so names and addresses of one source never answer for each other.
  auto r = CachedQuery(c, *a, a->cache->GroupListCache, a->source + "|group_emails",
                       [&](udb::ActiveConn& cn) { return cn.GroupEmailList(c); });
  if (!r) return Err(r.error());
  return std::any(TextList(std::move(*r)));
}

// Cached under "source|email". Callers pass the address lowercased, so case variants share one
// entry.
Result<TextList> getUserGroups(const Context& c, const Common& a, const std::string& email) {
  return CachedQuery(c, a, a.cache->UserGroupsCache, fmt::format("{}|{}", a.source, email),
                     [&](udb::ActiveConn& cn) { return cn.UserGroups(c, email); });
}

Result<std::any> UserGroups(const Context& c, const DoArgs& args) {
  auto a = Read(args);
  if (!a) return Err(a.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  auto r = getUserGroups(c, *a, helpers::utf8::ToLower(*email));
  if (!r) return Err(r.error());
  return std::any(TextList(std::move(*r)));
}

Result<std::any> UserIsMemberOfGroup(const Context& c, const DoArgs& args) {
  auto a = Read(args);
  if (!a) return Err(a.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  auto group = Arg<std::string>(args, "group");
  if (!group) return Err(group.error());
  // Both address and group name are lowercased, so the key and the comparison ignore case.
  const std::string addr = helpers::utf8::ToLower(*email), name = helpers::utf8::ToLower(*group);
  const std::string key = fmt::format("{}|{}|{}", a->source, addr, name);
  // The answer is cached on its own, so a hit skips even the user's group lookup.
  if (auto hit = a->cache->UserIsMemberOfCache.Get(key)) return std::any(*hit);
  auto groups = getUserGroups(c, *a, addr);
  if (!groups) return Err(groups.error());
  const bool member = std::any_of(groups->begin(), groups->end(), [&](const std::string& g) {
    // Group names from the directory are lowercased before comparing.
    return helpers::utf8::ToLower(g) == name;
  });
  // false is stored as well, so a non-member is not looked up again until the ttl runs out.
  a->cache->UserIsMemberOfCache.Set(key, member, a->ttl);
  return std::any(member);
}

// Builds one table row holding a text input named check_email and a button that posts
// userdb_check.
Result<std::any> GetCheckBlock(const Context&, const DoArgs&) {
  osteltypes::ElementList block = {el::Tag(
      "tr", {},
      {el::Tag("td", {}, {el::Text("Email пользователя LDAP для проверки подключения")}),
       el::Tag("td", {},
               {el::Tag("input",
                        {{"type", "text"}, {"name", "check_email"}, {"class", "form-control"}}, {}),
                el::Tag("br", {}, {}),
                plaztk::tk::PostAsButton("userdb_check", "Проверить подключение")})})};
  return std::any(std::move(block));
}

Result<std::any> Check(const Context& c, const DoArgs& args) {
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  auto source = Arg<std::string>(args, "source_id");
  if (!root || !source) return Err((root ? source : root).error());
  // The connection is opened before check_email is read, so a connection failure is reported even
  // when no email was given.
  auto conn = udb::OpenConnection(c, *root, *source);
  if (!conn) return Err(conn.error());
  auto email = Arg<std::string>(args, "check_email");
  // A missing check_email becomes ErrCheckEmailEmpty instead of the argument's own error.
  if (!email) return Err(plugin_errors::ErrCheckEmailEmpty);
  auto user = (*conn)->UserByEmail(c, *email);
  if (!user) return Err(user.error());
  // Success carries no value; only the error path says anything.
  return std::any();
}

}  // namespace

// The table is a function-local static, built once on the first call. Its string_view keys refer
// to string literals, so they stay valid.
const std::unordered_map<std::string_view, ActionFn>& DoActions() {
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"get_config", GetConfig},
      {"get_ldap_connection_uris", GetUris},
      {"get_group_name_list", GroupNames},
      {"get_group_email_list", GroupEmails},
      {"user_is_member_of_group", UserIsMemberOfGroup},
      {"user_groups", UserGroups},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
  };
  return actions;
}

}  // namespace plugins::modules::userdb::ldap::actions
