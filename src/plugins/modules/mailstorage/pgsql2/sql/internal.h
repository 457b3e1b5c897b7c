// Helpers shared by the statements of this directory.
#pragma once

#include <string>

#include "libs/pgsql/pool.h"
#include "libs/pgsql/result.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::sql::internal {

// A connection of the domain's pool.
Result<::pgsql::Pool::Lease> Lease(const Context& c, Pool& p, const std::string& domain);
// One statement on a connection of the domain's pool; tmpl's "{p}" is replaced by prefix.
Result<::pgsql::Result> Query(const Context& c, Pool& p, const std::string& domain,
                              std::string_view tmpl, std::string_view prefix,
                              const ::pgsql::Params& args = {});
// Rolls back unless committed; a rollback failing for another reason than the transaction
// being over is written to the debug log.
void EndTx(const Context& c, ::pgsql::Tx& tx);
// The single value of a one-row result as an unsigned number (a NULL reads as 0).
Result<uint64_t> U64(const ::pgsql::Result& r);

}  // namespace plugins::modules::mailstorage::pgsql2::sql::internal
