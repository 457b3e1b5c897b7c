/*
 * Expands an address into the final addresses its mail must reach by asking every user-database
 * provider of the address's domain. An expansion that names another local domain is expanded again
 * there by recursion. One Expansion object carries the visited set, the result set and the first
 * database failure across all levels. The one-argument ExpandAlias reads the local domains and the
 * alias's providers and hands them to the four-argument form. That form lowercases the domains,
 * runs the expansion and drops the alias itself from the result.
 */
#include "plugins/actions/userdb/aliases.h"

#include <fmt/format.h>

#include <set>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelmail/address.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::userdb {

using commerr::Err;

namespace {

// A list as Go's %v prints it: the members between blanks inside square brackets.
std::string GoList(const std::vector<std::string>& list) {
  // Example: {"a", "b"} gives "[a b]"; an empty list gives "[]".
  return "[" + fmt::format("{}", fmt::join(list, " ")) + "]";
}

// Writes the text to the journal at debug level as a traced error.
void DebugLine(const Context& c, std::string text) {
  journal::Debug(c, commerr::Trace(commerr::New(std::move(text))));
}

// Splits at every '@': "y@z@q" gives {y, z, q}, "a@" gives {a, ""}, and text with no '@' gives
// itself alone.
std::vector<std::string> SplitAt(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('@', start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

class Expansion {
 public:
  Expansion(const Context& c, std::set<std::string> locals) : c_(c), locals_(std::move(locals)) {}

  // given: the providers of the address's domain as the caller read them.
  void Expand(const std::string& address,
              const Result<std::vector<osteltypes::UserDBProvider>>* given = nullptr) {
    // Once a database has failed, every later call returns at once, so no further provider is
    // asked.
    if (failure_) return;
    // Each address is expanded once per call (by exact, case-sensitive text), which ends aliases
    // that name each other.
    if (!expanded_.insert(address).second) return;
    // Only the top call receives the caller's providers; recursive calls read their own.
    auto providers = given ? *given : providersByEmail(c_, address);
    // A provider lookup that fails or finds nothing leaves the address as a final one.
    if (!providers) {
      DebugLine(c_, fmt::format("failed to get providers by email ({}): {}", address,
                                commerr::UnTrace(providers.error()).Text()));
      result_.insert(address);
      return;
    }
    if (providers->empty()) {
      result_.insert(address);
      return;
    }
    auto parts = SplitAt(address);
    // The text after the first '@', lowercased; empty when there is no '@'.
    std::string domain = parts.size() > 1 ? helpers::utf8::ToLower(parts[1]) : std::string();
    // Addresses outside the local domains are final.
    if (!locals_.count(domain)) {
      result_.insert(address);
      return;
    }
    for (const auto& p : *providers) {
      if (failure_) return;
      auto plugin = getPlugin(c_, p.PluginName);
      // A provider whose plugin cannot be found is passed over with a debug line.
      if (!plugin) {
        DebugLine(c_, fmt::format("failed to get plugin by PluginName ({}): {}", p.PluginName,
                                  commerr::UnTrace(plugin.error()).Text()));
        continue;
      }
      auto list = (*plugin)->ExpandAlias(c_, p.SourceID, address);
      if (!list) {
        // A database that cannot answer must not turn an alias into a plain address: the
        // caller defers rather than delivering to the wrong place or refusing the address.
        DebugLine(c_, fmt::format("failed to get expanded emails ({}): {}, plugin_name: {}",
                                  GoList({}), commerr::UnTrace(list.error()).Text(),
                                  p.PluginName));
        failure_ = commerr::Trace(list.error());
        return;
      }
      if (list->empty()) {
        auto normal = (*plugin)->NormalEmail(c_, p.SourceID, address);
        if (!normal) {
          DebugLine(c_, fmt::format("failed to normalize email ({}): {}, plugin_name: {}", address,
                                    commerr::UnTrace(normal.error()).Text(), p.PluginName));
        } else if (!normal->empty()) {
          result_.insert(*normal);
        }
        continue;
      }
      for (const auto& text : *list) {
        auto parsed = ostelmail::ParseAddress(text);
        if (!parsed) {
          DebugLine(c_, fmt::format("invalid email in expanded address list: {}, plugin_name: {}",
                                    text, p.PluginName));
          continue;
        }
        // Only an address with exactly one '@' counts; y@z@q splits into three parts and is passed
        // over.
        auto bare = SplitAt(parsed->Address);
        if (bare.size() != 2) {
          DebugLine(c_, fmt::format("invalid email in expanded address list: {}, plugin_name: {}",
                                    parsed->Address, p.PluginName));
          continue;
        }
        std::string other = helpers::utf8::ToLower(bare[1]);
        // The provider resolves aliases of its own domain; only another local domain is
        // asked again.
        if (other != domain && locals_.count(other)) {
          // The original text is expanded or kept, not the parsed address.
          Expand(text);
        } else {
          result_.insert(text);
        }
      }
    }
  }

  // Mutable so the caller can remove the alias before copying the result out.
  std::set<std::string>& result() { return result_; }
  // The first failure of a database, which voids the whole expansion.
  const Error& failure() const { return failure_; }

 private:
  const Context& c_;
  std::set<std::string> locals_;
  std::set<std::string> expanded_;
  std::set<std::string> result_;
  // Empty until the first failed ExpandAlias of a plugin; tested for truth at each step.
  Error failure_;
};

}  // namespace

Result<std::vector<std::string>> ExpandAlias(const Context& c, const std::string& alias) {
  // A failure to read the mail storages fails the call; a failure to read the providers is passed
  // on and only logged during expansion.
  auto domains = ostelfuncs::GetMailStorages(c);
  if (!domains) return Err(domains.error());
  std::vector<std::string> names;
  names.reserve(domains->size());
  for (auto& s : *domains) names.push_back(std::move(s.MailDomain));
  return ExpandAlias(c, alias, names, providersByEmail(c, alias));
}

Result<std::vector<std::string>> ExpandAlias(
    const Context& c, const std::string& alias, const std::vector<std::string>& local_domains,
    const Result<std::vector<osteltypes::UserDBProvider>>& providers) {
  std::set<std::string> locals;
  for (const auto& d : local_domains) locals.insert(helpers::utf8::ToLower(d));
  Expansion e(c, std::move(locals));
  e.Expand(alias, &providers);
  if (e.failure()) return Err(e.failure());
  e.result().erase(alias);
  // Copied out of the ordered set, so the list comes out sorted by text.
  return std::vector<std::string>(e.result().begin(), e.result().end());
}

}  // namespace plugins::actions::userdb
