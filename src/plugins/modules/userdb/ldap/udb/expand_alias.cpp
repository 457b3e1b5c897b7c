// Alias expansion: the union of group members, owners of alternate addresses and the
// destinations of alias entries. Visited sets end every cycle; a directory failure fails
// the whole expansion, so that a group address is never taken for a mailbox by mistake.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/text.h"
#include "libs/helpers/utf8/utf8.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

std::string Trim(std::string_view s) { return std::string(helpers::TrimSpace(s)); }

// Expects classes to be lowercased already, as ExpandGroup makes them; only cls is lowered here,
// so the match ignores case only under that rule.
bool HasClass(const std::vector<std::string>& classes, const std::string& cls) {
  return std::find(classes.begin(), classes.end(), helpers::utf8::ToLower(cls)) != classes.end();
}

// The destinations of one redirect value: comma-separated, each trimmed; empty ones dropped.
std::vector<std::string> Destinations(const std::string& value) {
  std::vector<std::string> out;
  for (std::string_view rest = helpers::TrimSpace(value);;) {
    const size_t comma = rest.find(',');
    std::string d = Trim(rest.substr(0, comma));
    if (!d.empty()) out.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Result<std::vector<std::string>> ActiveConn::ExpandAlias(const Context& c,
                                                         const std::string& email) {
  // redirect_visited is kept apart from visited because FindGroupMembers marks the address in its
  // set. Sharing it would make FindRedirects see the same address as visited and return its
  // destinations unexpanded.
  helpers::StringSet result, visited, redirect_visited;
  // The three lookups run in order and each must succeed. The first error is returned and the
  // partial result dropped, so a caller never gets a short member list.
  auto groups = FindGroupMembers(c, email, visited);
  if (!groups) return commerr::Err(groups.error());
  result.Extend(*groups);
  auto alternates = FindAlternateAddress(c, email);
  if (!alternates) return commerr::Err(alternates.error());
  result.Extend(*alternates);
  auto redirects = FindRedirects(c, email, redirect_visited);
  if (!redirects) return commerr::Err(redirects.error());
  result.Extend(*redirects);
  return result.Get();
}

Result<std::vector<std::string>> ActiveConn::FindAlternateAddress(const Context& c,
                                                                  const std::string& email) {
  // The address is trimmed but not lowercased. A disabled feature, or a text that is not an
  // address, yields an empty list rather than an error.
  std::vector<std::string> out;
  const std::string addr = Trim(email);
  if (!Params.EmailAlternate || !IsEmail(addr)) return out;
  auto found =
      Search(c, "",
             WithUserFilter(fmt::format("(&(objectClass={})({}={}))", Params.UserObjectclass,
                                        Params.AlternateMailAttr, EscapeFilter(addr))),
             Scope::kSubtree, {Params.UserMailAttr});
  if (!found) return commerr::Err(found.error());
  for (const Entry& e : *found)
    for (const std::string& v : e.Values(Params.UserMailAttr))
      out.push_back(helpers::utf8::ToLower(Trim(v)));
  return out;
}

Result<std::vector<std::string>> ActiveConn::FindGroupMembers(const Context& c,
                                                              const std::string& email,
                                                              helpers::StringSet& visited) {
  std::vector<std::string> members;
  const std::string addr = Trim(email);
  // The address goes into visited before the expansion, so a nested group leading back here (g2
  // listing g1) stops instead of recursing.
  if (!Params.EmailGroups || !IsEmail(addr) || visited.Has(addr)) return members;
  visited.Add(addr);
  if (Error e = ExpandGroup(c, addr, visited, members)) return commerr::Err(e);
  return members;
}

Error ActiveConn::ExpandGroup(const Context& c, const std::string& group,
                              helpers::StringSet& visited, std::vector<std::string>& members) {
  const std::string g = helpers::utf8::ToLower(group);
  auto groups = Search(
      c, "",
      WithGroupFilter(fmt::format("(&(objectClass={})({}={})({}=*))", Params.GroupObjectclass,
                                  Params.GroupMailAttr, EscapeFilter(g), Params.GroupMemberAttr)),
      Scope::kSubtree, {Params.GroupMemberAttr});
  if (!groups) return commerr::Trace(groups.error());

  // Each member is read back through this filter. With both additional filters it is
  // (&(objectClass=*)(|uf gf)); with one, (&(objectClass=*)uf) or the same with gf; with none, any
  // entry. For example, UserAddSearchFilter (uid=u1) alone gives (&(objectClass=*)(uid=u1)), so
  // nested groups and aliases fail the read and are skipped.
  std::string member_filter = "(objectClass=*)";
  const auto& uf = Params.UserAddSearchFilter;
  const auto& gf = Params.GroupAddSearchFilter;
  if (!uf.empty() && !gf.empty())
    member_filter = fmt::format("(&{}(|{}{}))", member_filter, uf, gf);
  else if (!uf.empty() || !gf.empty())
    member_filter = fmt::format("(&{}{})", member_filter, uf.empty() ? gf : uf);

  for (const Entry& ge : *groups) {
    for (const std::string& v : ge.Values(Params.GroupMemberAttr)) {
      std::string dn = v;
      // Member values that are names rather than DNs are resolved by a subtree search on
      // UserRDNAttr, and only the first hit is used. A name with no entry, or a DN that reads
      // nothing, adds nothing.
      if (!Params.GroupMemberDn) {
        auto named = Search(c, "", fmt::format("({}={})", Params.UserRDNAttr, EscapeFilter(v)),
                            Scope::kSubtree, {"dn"});
        if (!named) return commerr::Trace(named.error());
        if (named->empty()) continue;
        dn = named->front().DN;
      }
      auto read =
          Read(c, dn, member_filter, {"objectClass", Params.GroupMailAttr, Params.UserMailAttr});
      if (!read) return commerr::Trace(read.error());
      if (read->empty()) continue;
      const Entry& m = read->front();
      std::vector<std::string> classes;
      for (const auto& cls : m.Values("objectClass"))
        classes.push_back(helpers::utf8::ToLower(cls));

      // A nested group adds no address of its own, only the members found by expanding it under
      // its own address. A nested group without an address is not expanded.
      if (HasClass(classes, Params.GroupObjectclass)) {
        visited.Add(g);
        const std::string nested = m.First(Params.GroupMailAttr);
        if (!nested.empty() && !visited.Has(helpers::utf8::ToLower(nested)))
          if (Error e = ExpandGroup(c, nested, visited, members)) return commerr::Trace(e);
        continue;
      }
      const std::string addr = m.First(Params.UserMailAttr);
      if (addr.empty()) continue;  // no address, nothing to deliver to
      helpers::StringSet redirected;
      if (!visited.Has(addr)) {
        visited.Add(addr);
        if (HasClass(classes, Params.AliasObjectclass)) {
          auto r = FindRedirects(c, addr, visited);
          if (!r) return commerr::Trace(r.error());
          redirected.Extend(*r);
        }
      }
      // A plain user, or an address already visited, is itself the member. An alias address is
      // replaced by its destinations only when it has some.
      if (redirected.Len() > 0)
        Append(members, redirected.Get());
      else
        members.push_back(addr);
    }
  }
  return {};
}

Result<std::vector<std::string>> ActiveConn::FindRedirects(const Context& c,
                                                           const std::string& email,
                                                           helpers::StringSet& visited) {
  std::vector<std::string> out;
  const std::string addr = Trim(email);
  // Returns empty when redirects are off, the text is not an address, or no alias entry has this
  // address. An empty list tells callers that the address is not an alias.
  if (!Params.EmailRedirect || !IsEmail(addr)) return out;
  auto aliases = Search(c, "",
                        fmt::format("(&(objectClass={})({}={}))", Params.AliasObjectclass,
                                    Params.AliasMailAttr, EscapeFilter(addr)),
                        Scope::kSubtree, {Params.AliasRedirectAttr});
  if (!aliases) return commerr::Err(aliases.error());
  if (aliases->empty()) return out;

  // Only the first value of the first entry is expanded; once the alias is visited, every
  // later value (and every later visit) contributes its destinations as written.
  bool expand = !visited.Has(addr);
  // expand is decided before marking, so a first visit expands while a revisit from a group or a
  // cycle lists destinations unexpanded.
  if (expand) visited.Add(addr);
  for (const Entry& e : *aliases) {
    for (const std::string& value : e.Values(Params.AliasRedirectAttr)) {
      for (const std::string& d : Destinations(value)) {
        helpers::StringSet set;
        if (expand) {
          // FindGroupMembers and FindRedirects share a signature and the visited set, so a
          // destination that is a group or another alias recurses under the same cycle guard.
          // FindAlternateAddress takes no set and is called separately.
          for (auto find : {&ActiveConn::FindGroupMembers, &ActiveConn::FindRedirects}) {
            auto r = (this->*find)(c, d, visited);
            if (!r) return commerr::Err(r.error());
            set.Extend(*r);
          }
          auto alt = FindAlternateAddress(c, d);
          if (!alt) return commerr::Err(alt.error());
          set.Extend(*alt);
        }
        // A destination that expands gives its mailboxes; any other is a mailbox itself,
        // also when the same value lists destinations that do expand.
        if (set.Len() > 0)
          Append(out, set.Get());
        else
          out.push_back(helpers::utf8::ToLower(d));
      }
      expand = false;
    }
  }
  return out;
}

}  // namespace plugins::modules::userdb::ldap::udb
