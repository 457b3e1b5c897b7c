// The cursor of the Maildir export.
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>

#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;

namespace {

// The declare in GetMaildirExportIterator and the fetch in Next must name the same cursor, so one
// transaction can hold only one export at a time.
constexpr const char* kCursor = "ostel_maildir_export";

// Only these six flags get a letter; any other flag name of a message is left out of the exported
// letters in Val. The map is built once, on the first call.
const std::map<std::string, char, std::less<>>& FlagNameToSign() {
  static const std::map<std::string, char, std::less<>> m = {
      {"\\Draft", 'D'},    {"\\Flagged", 'F'}, {"$Forwarded", 'P'},
      {"\\Answered", 'R'}, {"\\Seen", 'S'},    {"\\Deleted", 'T'}};
  return m;
}

// The local zone's distance from UTC in seconds at instant t, for example 3600 for a zone one hour
// east; a failed localtime_r leaves the zeroed tm and gives 0.
int32_t LocalOffset(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return int32_t(tm.tm_gmtoff);
}

}  // namespace

// The lease keeps the connection that the cursor lives on; tx is optional so Close can end it
// early; flagIdToName is the flag table read once at creation; row is the last fetched result;
// closed makes Close run once.
struct MaildirExportIterator::State {
  ::pgsql::Pool::Lease lease;
  std::optional<::pgsql::Tx> tx;
  std::map<int64_t, std::string> flagIdToName;
  ::pgsql::Result row;
  bool closed = false;
};

MaildirExportIterator::MaildirExportIterator(Context c, std::unique_ptr<State> s)
    : c_(std::move(c)), s_(std::move(s)) {}

// Ends the transaction with the context given at construction, when Close was not called before.
MaildirExportIterator::~MaildirExportIterator() { Close(c_); }

// The flag table is read before the transaction begins, and the declare comes after Begin because
// a cursor declared without hold exists only inside its transaction. The inner joins return only
// messages that have both a payload row and a flag row, and an unknown folder makes the subquery
// null, so the cursor then yields no rows.
Result<std::unique_ptr<MaildirExportIterator>> GetMaildirExportIterator(
    const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& folder) {
  auto flags = Stmt("select id, name from \"{p}_flag\"", prefix);
  auto decl = Stmt(std::string("declare ") + kCursor +
                       " no scroll cursor for select m.date::text, mf.flags::text, pl.data "
                       "from \"{p}_message\" m "
                       "join \"{p}_message_payload\" pl on pl.message_id = m.id "
                       "join \"{p}_message_flag\" mf on mf.message_id = m.id "
                       "where m.folder_id = (select id from \"{p}_folder\" where name = $1)",
                   prefix);
  // Stmt fails only on an invalid prefix, so both failures report ErrBadPrefix.
  if (!flags || !decl) return Err(ErrBadPrefix);
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  auto fr = (*l)->Exec(c, *flags);
  if (!fr) return Err(fr.error());
  std::map<int64_t, std::string> idToName;
  for (int i = 0; i < fr->Rows(); ++i) {
    auto id = fr->Int(i, 0);
    auto name = fr->String(i, 1);
    if (!id || !name) return Err(!id ? id.error() : name.error());
    idToName[*id] = *name;
  }
  auto tx = ::pgsql::Tx::Begin(c, **l);
  if (!tx) return Err(tx.error());
  // The folder name is bound as $1 of the declare.
  if (auto r = (*l)->Exec(c, *decl, {folder}); !r) return Err(r.error());
  auto st = std::unique_ptr<MaildirExportIterator::State>(
      new MaildirExportIterator::State{std::move(*l), std::move(*tx), std::move(idToName), {}, false});
  return std::unique_ptr<MaildirExportIterator>(new MaildirExportIterator(c, std::move(st)));
}

// Each call fetches exactly one row into s_->row. False means the end of the cursor, a closed
// iterator or a failure; a failure is kept in err_, so every later call also returns false without
// touching the server.
bool MaildirExportIterator::Next() {
  if (!s_ || s_->closed || err_) return false;
  auto r = s_->lease->ExecBinary(c_, std::string("fetch next from ") + kCursor);
  if (!r) {
    err_ = Trace(r.error());
    return false;
  }
  s_->row = std::move(*r);
  // Past the last message the fetch succeeds with zero rows.
  return s_->row.Rows() == 1;
}

// Valid only after Next returned true: otherwise the row count is not 1 and ErrNoRows is returned.
Result<MaildirExportIterator::Value> MaildirExportIterator::Val() {
  if (!s_ || s_->row.Rows() != 1) return Err(::pgsql::ErrNoRows);
  const ::pgsql::Result& row = s_->row;
  Value v;
  auto date = ::pgsql::ParseInt(row.Text(0, 0));
  if (!date) return Err(date.error());
  // The date text is read as whole seconds since the epoch, and its offset is that of the server's
  // local zone at that instant.
  v.date.At = std::chrono::system_clock::from_time_t(time_t(*date));
  v.date.UtcOffset = LocalOffset(time_t(*date));
  // The flags text is an array literal of flag ids; an id missing from the snapshot taken at
  // creation, such as a flag added since, is skipped.
  auto ids = ::pgsql::ParseIntArray(row.Text(0, 1));
  if (!ids) return Err(ids.error());
  const auto& signs = FlagNameToSign();
  for (int64_t id : *ids) {
    auto name = s_->flagIdToName.find(id);
    if (name == s_->flagIdToName.end()) continue;
    if (auto sign = signs.find(name->second); sign != signs.end()) v.flagsSigns += sign->second;
  }
  // Letters are sorted and each kept once: ids that give "S", "R" and "S" end as "RS".
  std::sort(v.flagsSigns.begin(), v.flagsSigns.end());
  v.flagsSigns.erase(std::unique(v.flagsSigns.begin(), v.flagsSigns.end()), v.flagsSigns.end());
  auto payload = row.Bytes(0, 2);
  if (!payload) return Err(payload.error());
  v.payload = std::move(*payload);
  return v;
}

// Runs at most once; the fetched row is released before the transaction is ended.
void MaildirExportIterator::Close(const Context& c) {
  if (!s_ || s_->closed) return;
  s_->closed = true;
  s_->row = ::pgsql::Result();
  // Ending the transaction closes the cursor; the connection goes back to its pool.
  if (s_->tx) internal::EndTx(c, *s_->tx);
  s_->tx.reset();
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
