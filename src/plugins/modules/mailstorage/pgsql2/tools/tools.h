// Small readers of a mail domain's storage settings (see settings.h), read afresh at every
// call: connection parameters and URL, special-use folder names, the recovery folder and the
// shared-folder root, and the table prefix of a mailbox.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace plugins::modules::mailstorage::pgsql2::tools {

struct ConnParamsT {
  std::string User, Pass, Host;
  int64_t Port = 0;
  std::string Db;
  int64_t MaxConn = 0;
};

commerr::Result<ConnParamsT> ConnParams(const ctx::Context& c, const std::string& sdbPluginRoot,
                                        const std::string& domain);
// "postgres://user:pass@host:port/db?sslmode=allow&pool_max_conns=N&pool_min_conns=M&
// pool_max_conn_idle_time=10s", every component percent-encoded; M is a tenth of MaxConn,
// at least 1. The pool parameters are for the pool, not for libpq (see StripPoolParams).
commerr::Result<std::string> ConnStr(const ctx::Context& c, const std::string& sdbPluginRoot,
                                     const std::string& domain);
// The URL without its pool_* parameters: what libpq accepts.
std::string StripPoolParams(std::string_view url);
// "Archive", "Drafts", "Junk", "Sent", "Trash" as stored and "Recovery" in plain text.
commerr::Result<std::map<std::string, std::string>> GetDefDirs(const ctx::Context& c,
                                                               const std::string& sdbPluginRoot,
                                                               const std::string& mailDomain);
// In IMAP modified UTF-7; an empty stored name is replaced by the default, which is written.
commerr::Result<std::string> GetRecoveryName(const ctx::Context& c, const std::string& sdbPluginRoot,
                                             const std::string& mailDomain);
commerr::Result<bool> IsRecoveryEnabled(const ctx::Context& c, const std::string& sdbPluginRoot,
                                        const std::string& mailDomain);
// The stored root or the default (not written back).
commerr::Result<std::string> GetSharedRoot(const ctx::Context& c, const std::string& sdbPluginRoot,
                                           const std::string& mailDomain);
commerr::Result<std::string> GetUtf7SharedRoot(const ctx::Context& c,
                                               const std::string& sdbPluginRoot,
                                               const std::string& mailDomain);
// 40 lower-case hex digits of the SHA-1 of email exactly as given (callers lower-case it).
std::string GetPrefix(std::string_view email);

}  // namespace plugins::modules::mailstorage::pgsql2::tools
