/*
 * Keeps the plugin registry in the settings database. Each mail storage and each user-database
 * provider is a group of "Section|name|Field" keys, indexed by a string-list leaf of the system
 * settings; the queue choice is one text leaf. Readers check the index list first, then read a
 * record's keys in one batch of throwing raw-key helpers guarded by PanicToError. Writers check
 * the name with IsSafeKeyPart before anything else, then append it to the index if absent and
 * write the fields the same guarded way. GetUserDBs joins the provider records with the plugin
 * pool from the context values.
 */
#include "libs/ostelfuncs/registry.h"

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelfuncs/raw_keys.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"

namespace ostelfuncs {

// Returned traced by the Set and Del functions; callers test for it with commerr::Is.
const commerr::Error ErrUnsafeKeyPart = commerr::New("invalid name for a settings key");

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using osteltypes::MailStorage;
using osteltypes::SmtpQueue;
using osteltypes::UserDBProvider;

namespace {

// The system settings from the context params; its UserDBProviders, MailStorages and SmtpQueue
// leaves read and write the settings database.
const ostelsettings::system::System& Sys(const ctx::Context& c) {
  return *ctx_funcs::GetCtxParams(c)->System;
}

// For example ProviderKey("s1", "Name") gives "UserDBProviders|s1|Name"; an id holding "|" would
// add key parts, which is why writers check it first.
std::string ProviderKey(const std::string& id, const char* field) {
  return "UserDBProviders|" + id + "|" + field;
}
std::string StorageKey(const std::string& domain, const char* field) {
  return "MailStorages|" + domain + "|" + field;
}

// Exact byte comparison, so "Example.ORG" and "example.org" are different entries.
bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The provider's keys, read in one guarded step; the id is known to be listed.
Result<UserDBProvider> ReadProvider(const ctx::Context& c, const std::string& id) {
  UserDBProvider p;
  // The first failing read throws and skips the remaining reads; the partly filled p is then
  // discarded.
  Error err = noerrors::PanicToError([&] {
    p.Name = MustGetString(c, ProviderKey(id, "Name"));
    p.MailDomain = MustGetString(c, ProviderKey(id, "MailDomain"));
    p.PluginName = MustGetString(c, ProviderKey(id, "PluginName"));
    p.PluginDesc = MustGetString(c, ProviderKey(id, "PluginDesc"));
    p.UseInGal = MustGetBool(c, ProviderKey(id, "UseInGal"));
  });
  if (err) return Err(err);
  // The source id is not stored under its own key; it comes from the caller, who has found it in
  // the index.
  p.SourceID = id;
  return p;
}

// Same pattern as ReadProvider for the two storage fields; the domain comes from the argument, not
// from a key.
Result<MailStorage> ReadStorage(const ctx::Context& c, const std::string& domain) {
  MailStorage s;
  Error err = noerrors::PanicToError([&] {
    s.PluginName = MustGetString(c, StorageKey(domain, "PluginName"));
    s.PluginDesc = MustGetString(c, StorageKey(domain, "PluginDesc"));
  });
  if (err) return Err(err);
  s.MailDomain = domain;
  return s;
}

}  // namespace

bool IsSafeKeyPart(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes are compared as unsigned, so UTF-8 bytes at 0x80 and above pass. A space (0x20) passes,
  // so "a b" is accepted, while NUL and "\n" fall below 0x20 and are refused.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '|') return false;
  }
  return true;
}

// --- providers ---------------------------------------------------------------------------

// The membership test reads the list itself, so that a failing database is reported as
// the failure it is, not as an unknown provider.
Result<UserDBProvider> GetUserDBProvider(const ctx::Context& c, const std::string& source_id) {
  auto ids = Sys(c).UserDBProviders.Get(c);
  if (!ids) return Err(ids.error());
  // commerr::Unexpected passes the shared error object on untraced, so callers may compare it with
  // ==; the Err paths add a trace.
  if (!Has(*ids, source_id)) return commerr::Unexpected(osteltypes::ErrUserDBNoSuchProvider);
  auto p = ReadProvider(c, source_id);
  if (!p) return Err(p.error());
  return p;
}

Result<std::vector<UserDBProvider>> GetUserProviders(const ctx::Context& c) {
  // A failed index read fails the whole call, but a record that cannot be read is only logged and
  // skipped. If every record fails, the answer is an empty list with success.
  auto ids = Sys(c).UserDBProviders.Get(c);
  if (!ids) return Err(ids.error());
  std::vector<UserDBProvider> out;
  for (const auto& id : *ids) {
    auto p = ReadProvider(c, id);
    if (!p) {
      journal::Debug(c, Trace(p.error()));
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Error SetUserDBProvider(const ctx::Context& c, const UserDBProvider& p) {
  // Checked before any write, so a refused name leaves the index and keys untouched.
  if (!IsSafeKeyPart(p.SourceID)) return Trace(ErrUnsafeKeyPart);
  const auto& id = p.SourceID;
  Error err = noerrors::PanicToError([&] {
    const auto& list = Sys(c).UserDBProviders;
    // Appends only when absent, so rewriting a listed provider keeps its place in registry order.
    // The index is written before the fields, so a failure after the append leaves a listed
    // provider with some fields unwritten.
    if (!Has(list.MustGet(c), id)) list.MustAppend(c, id);
    MustSetString(c, ProviderKey(id, "Name"), p.Name);
    MustSetString(c, ProviderKey(id, "MailDomain"), p.MailDomain);
    MustSetString(c, ProviderKey(id, "PluginName"), p.PluginName);
    MustSetString(c, ProviderKey(id, "PluginDesc"), p.PluginDesc);
    MustSetBool(c, ProviderKey(id, "UseInGal"), p.UseInGal);
  });
  if (err) return Trace(err);
  return {};
}

Error DelUserDBProvider(const ctx::Context& c, const std::string& source_id) {
  if (!IsSafeKeyPart(source_id)) return Trace(ErrUnsafeKeyPart);
  // Deleting keys never written and excluding an unlisted id both succeed, so an unknown id is no
  // error. Fields go before the unlisting, so a failure midway leaves the id listed with empty
  // fields.
  Error err = noerrors::PanicToError([&] {
    for (const char* field : {"Name", "MailDomain", "PluginName", "PluginDesc", "UseInGal"})
      MustDel(c, ProviderKey(source_id, field));
    Sys(c).UserDBProviders.MustExclude(c, source_id);
  });
  if (err) return Trace(err);
  return {};
}

// --- mail storages -----------------------------------------------------------------------

Result<MailStorage> GetMailStorage(const ctx::Context& c, const std::string& domain) {
  auto domains = Sys(c).MailStorages.Get(c);
  if (!domains) return Err(domains.error());
  // Same membership-first order as GetUserDBProvider, so a failing database is not mistaken for a
  // missing domain.
  if (!Has(*domains, domain)) return commerr::Unexpected(osteltypes::ErrMailStorageNoSuchStorage);
  auto s = ReadStorage(c, domain);
  if (!s) return Err(s.error());
  return s;
}

Result<std::vector<MailStorage>> GetMailStorages(const ctx::Context& c) {
  auto domains = Sys(c).MailStorages.Get(c);
  if (!domains) return Err(domains.error());
  std::vector<MailStorage> out;
  for (const auto& d : *domains) {
    auto s = ReadStorage(c, d);
    if (!s) {
      journal::Debug(c, Trace(s.error()));
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

Error SetMailStorage(const ctx::Context& c, const MailStorage& s) {
  if (!IsSafeKeyPart(s.MailDomain)) return Trace(ErrUnsafeKeyPart);
  Error err = noerrors::PanicToError([&] {
    const auto& list = Sys(c).MailStorages;
    // Appends the exact spelling, so domains differing only in letter case become separate
    // entries.
    if (!Has(list.MustGet(c), s.MailDomain)) list.MustAppend(c, s.MailDomain);
    MustSetString(c, StorageKey(s.MailDomain, "PluginName"), s.PluginName);
    MustSetString(c, StorageKey(s.MailDomain, "PluginDesc"), s.PluginDesc);
  });
  if (err) return Trace(err);
  return {};
}

Error DelMailStorage(const ctx::Context& c, const std::string& domain) {
  if (!IsSafeKeyPart(domain)) return Trace(ErrUnsafeKeyPart);
  Error err = noerrors::PanicToError([&] {
    MustDel(c, StorageKey(domain, "PluginName"));
    MustDel(c, StorageKey(domain, "PluginDesc"));
    Sys(c).MailStorages.MustExclude(c, domain);
  });
  if (err) return Trace(err);
  return {};
}

// --- queue -------------------------------------------------------------------------------

Result<std::optional<SmtpQueue>> GetSmtpQueue(const ctx::Context& c) {
  auto name = Sys(c).SmtpQueue.Get(c);
  // The cause of a failed read goes only to the debug log; the caller sees ErrSmtpQueueNoQueue.
  if (!name) {
    journal::Debug(c, Trace(name.error()));
    return commerr::Unexpected(osteltypes::ErrSmtpQueueNoQueue);
  }
  // An empty stored name means no queue is chosen: success with an empty optional. This is why
  // SetSmtpQueue with "" clears the choice.
  if (name->empty()) return std::optional<SmtpQueue>();
  return std::optional<SmtpQueue>(SmtpQueue{std::move(*name)});
}

Error SetSmtpQueue(const ctx::Context& c, const SmtpQueue& q) {
  Error err = noerrors::PanicToError([&] {
    const auto& leaf = Sys(c).SmtpQueue;
    // Reading before writing means setting the same name again writes nothing.
    if (leaf.MustGet(c) != q.PluginName) leaf.MustSet(c, q.PluginName);
  });
  if (err) return Trace(err);
  return {};
}

// --- user databases of a domain ----------------------------------------------------------

Result<UserDBs> GetUserDBs(const ctx::Context& c, const std::string& domain) {
  // Built on GetUserProviders, so providers that cannot be read are skipped with only a debug
  // line.
  auto providers = GetUserProviders(c);
  if (!providers) return Err(providers.error());
  auto cv = ctx_funcs::GetCtxValues(c);
  UserDBs out;
  for (const auto& p : *providers) {
    if (p.MailDomain != domain) continue;
    // The pool is needed only once a provider matches, so a domain with no providers succeeds even
    // without one.
    if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
    auto plugin = cv->Plugins->Get(c, p.PluginName, osteltypes::kUserDB);
    // Any failed lookup fails the whole call; no partial list is returned.
    if (!plugin) return Err(plugin.error());
    auto udb = osteltypes::As<osteltypes::UserDBPlugin>(*plugin);
    // A plugin registered under kUserDB that lacks the UserDBPlugin interface yields a null
    // pointer from As and ends the call here.
    if (!udb) return Err(osteltypes::ErrUnsupportedPluginInterface);
    // Both lists grow together, so SourceIDs[i] always belongs to Plugins[i].
    out.SourceIDs.push_back(p.SourceID);
    out.Plugins.push_back(std::move(udb));
  }
  return out;
}

}  // namespace ostelfuncs
