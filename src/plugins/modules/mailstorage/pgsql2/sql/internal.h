// Helpers shared by the statements of this directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "libs/osteltypes/collection_records.h"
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
// The same through a statement prepared once per connection, for the lookups every delivery
// makes: their planning cost more than their running.
Result<::pgsql::Result> QueryPrepared(const Context& c, Pool& p, const std::string& domain,
                                      std::string_view tmpl, std::string_view prefix,
                                      const ::pgsql::Params& args = {});
// Rolls back unless committed; a rollback failing for another reason than the transaction
// being over is written to the debug log.
void EndTx(const Context& c, ::pgsql::Tx& tx);
// The single value of a one-row result as an unsigned number (a NULL reads as 0).
Result<uint64_t> U64(const ::pgsql::Result& r);
// One statement on a connection of the domain's pool.
Result<::pgsql::Result> Run(const Context& c, Pool& p, const std::string& domain,
                            const std::string& q, const ::pgsql::Params& args = {});
// body inside one transaction on conn: committed when body succeeds, rolled back otherwise.
Error Begin(const Context& c, ::pgsql::Conn& conn, const std::function<Error(::pgsql::Tx&)>& body);

// --- paged lists ----------------------------------------------------------------------------

// The list statement over inner as the common table expression res: each row carries the
// count of all of res and the number of rows on the page, then the columns of res from
// kPageColumn on; an empty page is one row that carries only the two counts, so a page past
// the last still tells the total. PageNum > 0 adds a limit of PageSize and an offset of
// PageSize x (PageNum - 1), a negative PageSize reading as 0. The numbers are appended to
// args. Read the result through PageOf.
std::string Paged(std::string inner, ::pgsql::Params& args, const osteltypes::Pagination& pagi);
inline constexpr int kPageColumn = 2;
struct PageShape {
  int64_t total = 0;
  int rows = 0;  // the rows of the result that are rows of the page
};
Result<PageShape> PageOf(const ::pgsql::Result& r);
// " and column ilike $n" with "%", the search text, "%" bound as $n, the text's own "%", "_"
// and "\" escaped; "" for no search.
std::string SearchCond(::pgsql::Params& args, const osteltypes::Pagination& pagi,
                       const char* column);

// --- points in time -------------------------------------------------------------------------
// Instants travel as whole microseconds since the epoch, the precision of the server's
// time stamps: bound as a time-stamp text in UTC, read through Micros.

// The expression that reads a time-stamp column (or expression) as microseconds.
std::string Micros(std::string_view column);
// The instant, finer parts than a microsecond dropped.
int64_t ToMicros(const osteltypes::Time& t);
// The instant in the server's local zone; one beyond the clock's range is held at its end.
osteltypes::Time FromMicros(int64_t us);
// The instant as a time-stamp text the server reads exactly ("...+00").
std::string MicrosText(int64_t us);
// us moved by days calendar days of the server's local zone (a day across a change of
// summer time is 23 or 25 hours).
int64_t AddLocalDays(int64_t us, int64_t days);

// --- rows -----------------------------------------------------------------------------------

// Reads the columns of one row in order, from a given column on; the first failure is kept
// and the rest of the reads do nothing.
class RowReader {
 public:
  RowReader(const ::pgsql::Result& r, int row, int col = 0) : r_(r), row_(row), col_(col) {}
  RowReader& Int(int64_t& v);
  RowReader& Text(std::string& v);
  RowReader& Bool(bool& v);
  // A column read through Micros.
  RowReader& Time(osteltypes::Time& v);
  Error err() const { return err_; }

 private:
  template <class T, class Get>
  RowReader& Read(T& v, Get get);
  const ::pgsql::Result& r_;
  int row_;
  int col_;
  Error err_;
};

}  // namespace plugins::modules::mailstorage::pgsql2::sql::internal
