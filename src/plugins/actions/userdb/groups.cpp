/*
 * Gathers group names, group addresses, a user's groups and global-address-list entries from the
 * user-database providers of a domain or address. Each list call walks the providers in the order
 * the registry returns them, concatenates what each plugin answers and drops repeats. The first
 * provider error ends the call, and nothing partial is returned. GetObjectInfo instead stops at
 * the first marked provider that knows the address, passing over those that report an unknown
 * user.
 */
#include "plugins/actions/userdb/groups.h"

#include <set>

#include "libs/osteltypes/values.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::userdb {

using commerr::Err;
using osteltypes::Text;
using osteltypes::UserDBProvider;

const commerr::Error ErrNoUserDBProvidersForDomain =
    commerr::New("no userdb providers for this domain");

namespace {

// Keeps the first copy of each text in its place: {staff, sales, ops, staff} gives {staff, sales,
// ops}.
std::vector<std::string> Unique(std::vector<std::string> in) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : in)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

// The error for an empty provider list comes from the caller, since GetObjectInfo reports a
// different one than the list calls.
Result<std::vector<UserDBProvider>> DomainProviders(const Context& c, const std::string& domain,
                                                    const commerr::Error& none) {
  auto providers = GetProvidersByMailDomain(c, domain);
  if (!providers) return Err(providers.error());
  if (providers->empty()) return Err(none);
  return providers;
}

// One text-list action on every provider; the first failure ends the walk.
Result<std::vector<std::string>> JoinLists(const Context& c,
                                           const std::vector<UserDBProvider>& providers,
                                           std::string_view action, const std::string* email) {
  std::vector<std::string> all;
  for (const auto& p : providers) {
    auto plugin = getPlugin(c, p.PluginName);
    if (!plugin) return Err(plugin.error());
    // Each provider is asked about its own source; the email argument is added only for the
    // per-user action.
    osteltypes::DoArgs args{{"source_id", Text(p.SourceID)}};
    if (email) args["email"] = Text(*email);
    // A result that is not a text list is an error here, not an empty list.
    auto list = osteltypes::DoAs<osteltypes::TextList>(**plugin, c, action, std::move(args));
    if (!list) return Err(list.error());
    all.insert(all.end(), list->begin(), list->end());
  }
  return Unique(std::move(all));
}

Result<std::vector<std::string>> DomainList(const Context& c, const std::string& domain,
                                            std::string_view action) {
  auto providers = DomainProviders(c, domain, ErrNoUserDBProvidersForEmail);
  if (!providers) return Err(providers.error());
  auto r = JoinLists(c, *providers, action, nullptr);
  if (!r) return Err(r.error());
  return r;
}

}  // namespace

Result<std::vector<std::string>> GetGroups(const Context& c, const std::string& domain) {
  return DomainList(c, domain, "get_group_name_list");
}

Result<std::vector<std::string>> GetGroupEmails(const Context& c, const std::string& domain) {
  return DomainList(c, domain, "get_group_email_list");
}

Result<std::vector<std::string>> GetUserGroups(const Context& c, const std::string& address) {
  auto providers = providersByEmail(c, address);
  if (!providers) return Err(providers.error());
  // Only the lack of any provider is an error; providers that know no groups for the address give
  // an empty list.
  if (providers->empty()) return Err(ErrNoUserDBProvidersForEmail);
  auto r = JoinLists(c, *providers, "user_groups", &address);
  if (!r) return Err(r.error());
  return r;
}

Result<std::vector<std::string>> GetGALObjects(const Context& c, const std::string& domain) {
  auto providers = DomainProviders(c, domain, ErrNoUserDBProvidersForEmail);
  if (!providers) return Err(providers.error());
  std::vector<std::string> all;
  for (const auto& p : *providers) {
    // Providers not marked for the global address list are skipped; when none is marked the result
    // is empty, not an error.
    if (!p.UseInGal) continue;
    auto plugin = getPlugin(c, p.PluginName);
    if (!plugin) return Err(plugin.error());
    auto infos = (*plugin)->GetGALAllObjectsInfos(c, p.SourceID);
    if (!infos) return Err(infos.error());
    // Only the address of each entry is kept.
    for (const auto& i : *infos) all.push_back(i.Email);
  }
  return Unique(std::move(all));
}

Result<std::optional<osteltypes::GALObjectInfo>> GetObjectInfo(const Context& c,
                                                               const std::string& domain,
                                                               const std::string& address) {
  auto providers = DomainProviders(c, domain, ErrNoUserDBProvidersForDomain);
  if (!providers) return Err(providers.error());
  for (const auto& p : *providers) {
    if (!p.UseInGal) continue;
    auto plugin = getPlugin(c, p.PluginName);
    if (!plugin) return Err(plugin.error());
    auto info = (*plugin)->GetGALObjectInfo(c, p.SourceID, address);
    if (!info) {
      // An unknown user, also when wrapped in the database's own words, moves on to the next
      // provider; any other error ends the search.
      if (commerr::Is(info.error(), ErrNoUserWithEmail)) continue;
      return Err(info.error());
    }
    // A provider that answers with no entry is passed over as well.
    if (*info) return info;
  }
  return std::optional<osteltypes::GALObjectInfo>();
}

}  // namespace plugins::actions::userdb
