// The schema of the PostgreSQL mail storage: the general set of a domain database and the
// per-mailbox set, whose tables and routines are named after the mailbox prefix.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/migrate/migrate.h"

namespace plugins::modules::mailstorage::pgsql2::migrate {

// Each run opens a connection of its own from conninfo (the domain pool's connection string),
// holds the runner's advisory lock while it works and closes the connection at the end.
// "no change" counts as success.
commerr::Error GeneralMigrate(const ctx::Context& c, const std::string& conninfo,
                              const ::migrate::Options& o = {});
// prefix must be 40 lower-case hex digits or "sh_fol"; anything else is refused before it is
// put into a name.
commerr::Error MboxMigrate(const ctx::Context& c, const std::string& conninfo,
                           std::string_view prefix, const ::migrate::Options& o = {});
// Runs the per-mailbox down files from the recorded version to the first.
commerr::Error MboxUnMigrate(const ctx::Context& c, const std::string& conninfo,
                             std::string_view prefix, const ::migrate::Options& o = {});

bool ValidPrefix(std::string_view prefix);

// The version of the newest per-mailbox migration: a table set whose version row holds it,
// not dirty, has nothing to run.
int64_t MboxLatestVersion();

}  // namespace plugins::modules::mailstorage::pgsql2::migrate
