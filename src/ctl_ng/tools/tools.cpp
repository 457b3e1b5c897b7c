/*
 * Shared console helpers: SetCtlSession copies administrator flags from the settings held in the
 * request context into a session, Error and its variants build the alert page returned on failure,
 * and Form2map and PopFromMap turn the posted form into a single-valued map and take keys out of
 * it.
 */
#include "ctl_ng/tools/tools.h"

#include <fmt/format.h>

#include <cctype>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"

namespace ctl_ng::tools {

namespace e = plaztk::elements;

commerr::Error SetCtlSession(const ctx::Context& c, structs::Session& s,
                             const StorageFlagSources& sources) {
  auto values = ctx_funcs::GetCtxValues(c);
  auto settings = ctx_funcs::GetCtxParams(c);
  // Returns before touching any flag, so the session keeps whatever values it had.
  if (!values->Settings) return {};

  auto acl = settings->SMTP->Access.BlackWhiteLists.Get(c);
  // Returning here skips the migration and storage reads, so those flags also keep their earlier
  // values.
  if (!acl) return commerr::Trace(acl.error());
  s.SmtpACL = *acl;

  // The server-wide migration switch, like the storage flags, reads false when it cannot
  // be read (the failure goes to the debug log).
  auto migration = settings->Srv->MigrationMode.Get(c);
  if (!migration) journal::Debug(c, commerr::Trace(migration.error()));
  s.MigrationMode = migration && *migration;

  // An empty std::function tests false, so an unset source is skipped rather than called.
  s.HaveSharedFolders = sources.HaveSharedFolders && sources.HaveSharedFolders(c);
  s.HaveCalendarsAndBooks = sources.HaveCalendarsAndBooks && sources.HaveCalendarsAndBooks(c);
  return {};
}

plaztk::tk::Result Error(std::string_view message) {
  plaztk::tk::Result r;
  r.Title = "Ошибка";
  r.Block = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(message));
  return r;
}

plaztk::tk::Result ServerError() { return Error("ошибка сервера"); }

plaztk::tk::Result TracedServerError(const ctx::Context& c, const commerr::Error& err) {
  journal::Debug(c, commerr::Trace(err));
  return ServerError();
}

bool IsPasswordField(std::string_view name, const std::set<std::string>& extra) {
  std::string lower(name);
  // Only ASCII letters are lowered, so "PASS" matches; extra is matched against the name as given,
  // case included.
  lower = helpers::utf8::AsciiLower(lower);
  return lower.find("pass") != std::string::npos || extra.count(std::string(name)) > 0;
}

Params Form2map(const FormFields& form, const std::set<std::string>& extraPasswordFields) {
  Params out;
  for (const auto& [name, values] : form) {
    // Only the first value of a repeated field is kept.
    if (values.empty()) continue;
    out[name] = IsPasswordField(name, extraPasswordFields)
                    ? values.front()
                    : std::string(helpers::utf8::TrimSpace(values.front()));
  }
  return out;
}

commerr::Result<std::string> PopFromMap(const std::string& key, Params& m) {
  auto it = m.find(key);
  if (it == m.end()) {
    return commerr::Err(commerr::Wrap(ErrNoSuchKey, fmt::format("no such key: {}", key)));
  }
  // The value is moved out before erase, which invalidates the iterator.
  std::string v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace ctl_ng::tools
