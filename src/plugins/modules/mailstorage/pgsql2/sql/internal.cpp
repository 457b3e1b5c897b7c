// The statement, transaction, paging, time and row helpers that the registries of this
// directory share (see internal.h).
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <limits>

namespace plugins::modules::mailstorage::pgsql2::sql::internal {

using commerr::Err;
using commerr::Trace;

namespace {

// Microseconds in a second, used to split an instant into whole seconds and a fraction.
constexpr int64_t kMicrosPerSecond = 1000000;

// Division rounding towards minus infinity, so that instants before the epoch split into a
// whole second and a non-negative fraction.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

Result<::pgsql::Result> Run(const Context& c, Pool& p, const std::string& domain,
                            const std::string& q, const ::pgsql::Params& args) {
  auto l = Lease(c, p, domain);
  if (!l) return Err(l.error());
  auto r = (*l)->Exec(c, q, args);
  if (!r) return Err(r.error());
  return std::move(*r);
}

// EndTx runs on every path: after a commit its rollback reports ErrTxClosed, which EndTx ignores,
// and after a body error it rolls the work back. A body error skips the commit and is the error
// returned.
Error Begin(const Context& c, ::pgsql::Conn& conn, const std::function<Error(::pgsql::Tx&)>& body) {
  auto tx = ::pgsql::Tx::Begin(c, conn);
  if (!tx) return Trace(tx.error());
  Error err = body(*tx);
  if (!err) err = tx->Commit(c);
  EndTx(c, *tx);
  return err ? Trace(err) : Error();
}

// Example: with one argument already in args, PageNum 3 and PageSize 10 bind 10 as $2 and 20 as
// $3. When PageNum - 1 times the size would pass INT64_MAX, the offset is INT64_MAX and the page
// is empty. PageNum 0 or less lists all of res.
std::string Paged(std::string inner, ::pgsql::Params& args, const osteltypes::Pagination& pagi) {
  std::string page = "select * from res";
  if (pagi.PageNum > 0) {
    int64_t size = std::max<int64_t>(pagi.PageSize, 0);
    int64_t skip = pagi.PageNum - 1 > INT64_MAX / std::max<int64_t>(size, 1)
                       ? INT64_MAX
                       : (pagi.PageNum - 1) * size;
    args.emplace_back(size);
    args.emplace_back(skip);
    page += fmt::format(" limit ${} offset ${}", args.size() - 1, args.size());
  }
  // The outer join keeps one row, and with it the total, when the page itself is empty.
  return "with res as (" + inner + "), page as (" + page +
         ") select (select count(*) from res), (select count(*) from page), page.* "
         "from (select) one left join page on true";
}

// Column 1 is the number of page rows. The one check accepts either that many result rows or, for
// an empty page, the single row that carries only the counts.
Result<PageShape> PageOf(const ::pgsql::Result& r) {
  if (r.Rows() == 0) return Err(commerr::New("paged list without its count row"));
  auto total = r.Int(0, 0);
  if (!total) return Err(total.error());
  auto rows = r.Int(0, 1);
  if (!rows) return Err(rows.error());
  // An empty page comes as the one row that carries the total.
  if (*rows != r.Rows() && !(*rows == 0 && r.Rows() == 1))
    return Err(commerr::New("paged list with a wrong row count"));
  return PageShape{*total, static_cast<int>(*rows)};
}

std::string SearchCond(::pgsql::Params& args, const osteltypes::Pagination& pagi,
                       const char* column) {
  if (pagi.Search.empty()) return "";
  // The text is matched as it is: its own "%", "_" and "\" are escaped (the default escape
  // character of like), so a filter keeps exactly the entries that contain it.
  std::string pattern = "%";
  // Example: the search "50%_off" becomes the pattern "%50\%\_off%".
  for (char ch : pagi.Search) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  args.emplace_back(std::move(pattern));
  return fmt::format(" and {} ilike ${}", column, args.size());
}

std::string Micros(std::string_view column) {
  return fmt::format("(extract(epoch from {}) * 1000000)::bigint", column);
}

// Floor rather than truncation, so an instant 1.5 microseconds before the epoch gives -2, not -1.
int64_t ToMicros(const osteltypes::Time& t) {
  return std::chrono::floor<std::chrono::microseconds>(t.At.time_since_epoch()).count();
}

// us is held within the range of system_clock first, so the conversion to its duration cannot
// overflow.
osteltypes::Time FromMicros(int64_t us) {
  using std::chrono::system_clock;
  const int64_t lo = std::chrono::ceil<std::chrono::microseconds>(
                         system_clock::time_point::min().time_since_epoch())
                         .count();
  const int64_t hi = std::chrono::floor<std::chrono::microseconds>(
                         system_clock::time_point::max().time_since_epoch())
                         .count();
  us = std::clamp(us, lo, hi);
  osteltypes::Time t;
  t.At = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(us)));
  // Floor division puts -1 microsecond in second -1, not second 0.
  time_t secs = time_t(FloorDiv(us, kMicrosPerSecond));
  struct tm tm {};
  // When localtime_r fails, UtcOffset keeps the value osteltypes::Time starts with.
  if (localtime_r(&secs, &tm)) t.UtcOffset = int32_t(tm.tm_gmtoff);
  return t;
}

// Example: us = -1 gives secs -1 and frac 999999, so "1969-12-31 23:59:59.999999+00".
std::string MicrosText(int64_t us) {
  const int64_t secs = FloorDiv(us, kMicrosPerSecond);
  const int64_t frac = us - secs * kMicrosPerSecond;
  time_t t = time_t(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int64_t(tm.tm_year) + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// mktime normalises a day of month out of range, so 31 January plus one day becomes 1 February at
// the same local wall time. tm_isdst = -1 lets mktime pick the summer-time state of the new date,
// and the sub-second fraction is added back afterwards.
int64_t AddLocalDays(int64_t us, int64_t days) {
  const int64_t secs = FloorDiv(us, kMicrosPerSecond);
  const int64_t frac = us - secs * kMicrosPerSecond;
  time_t t = time_t(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  // Held within the int range so that very large day counts cannot overflow tm_mday.
  tm.tm_mday = int(std::clamp<int64_t>(int64_t(tm.tm_mday) + days, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm)) * kMicrosPerSecond + frac;
}

template <class T, class Get>
RowReader& RowReader::Read(T& v, Get get) {
  if (err_) return *this;
  auto r = get(col_++);
  if (!r)
    err_ = Trace(r.error());
  else
    v = std::move(*r);
  return *this;
}

RowReader& RowReader::Int(int64_t& v) {
  return Read(v, [&](int col) { return r_.Int(row_, col); });
}

RowReader& RowReader::Text(std::string& v) {
  return Read(v, [&](int col) { return r_.String(row_, col); });
}

RowReader& RowReader::Bool(bool& v) {
  return Read(v, [&](int col) { return r_.Bool(row_, col); });
}

// The column is read as an integer count of microseconds; when that read fails, v is left
// unchanged.
RowReader& RowReader::Time(osteltypes::Time& v) {
  int64_t us = 0;
  Int(us);
  if (!err_) v = FromMicros(us);
  return *this;
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql::internal
