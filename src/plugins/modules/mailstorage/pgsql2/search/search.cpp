// The SEARCH keys as SQL and the iterator over the matching rows. Flag keys test the
// message's flag array against the folder's flag table, so a name the table lacks is
// carried by no message; header, body and text keys are whole-word "russian" text-search
// matches on the vectors stored at delivery, so no message is read at search time.
#include "plugins/modules/mailstorage/pgsql2/search/search.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/utf8.h"
#include "libs/pgsql/array.h"
#include "libs/pgsql/result.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::search {

using commerr::Error;
using commerr::Result;
using commerr::Trace;
using imapgrammar::SearchKey;

namespace {

const Error errSearchRow = commerr::New("search iter. no row");

// Day, month name (Latin or Cyrillic), year, time and zone; a weekday in front is skipped.
constexpr const char* kSentPattern =
    "(\\d+\\s+[a-zA-Zа-яА-ЯёЁ]+\\s+\\d+\\s+\\d+:\\d+:\\d+\\s+(?:[+-]+\\d{4}|[A-Z]+[-+0-9]*))";

// Drops every character of drop from s; for example, Strip("Wo'rk", "'") gives "Work". The keys
// use it on client text before binding.
std::string Strip(std::string_view s, std::string_view drop) {
  std::string out;
  for (char ch : s)
    if (drop.find(ch) == std::string_view::npos) out += ch;
  return out;
}

// Each Bind appends a value, returns "$next" and then raises next, so placeholders are numbered in
// the order the fragments are built.
struct Builder {
  const ctx::Context& c;
  const Sources& src;
  ::pgsql::Params params;
  int next;

  std::string T(const char* suffix) const { return fmt::format("\"{}_{}\"", src.prefix, suffix); }
  std::string Bind(std::string v) {
    params.emplace_back(std::move(v));
    return fmt::format("${}", next++);
  }

  // Compares lowered names on both sides, so flag and keyword tests ignore case; negated puts not
  // before exists.
  std::string Flag(const std::string& name, bool negated) {
    std::string p = Bind(Strip(helpers::utf8::ToLower(name), "'"));
    return fmt::format(
        "({}exists(select 1 from {} mf join {} f on f.id = any(mf.flags) where mf.message_id = "
        "m.id and lower(f.name) = {}))",
        negated ? "not " : "", T("message_flag"), T("flag"), p);
  }
  // The lowered header name is bound before the text, so it takes the lower placeholder, and the
  // text keeps its case. With field null, the text is searched in every header of section '{}'.
  std::string HeaderMatch(const std::string* field, const std::string& text) {
    std::string name;
    if (field) name = " and lower(h.name) = " + Bind(Strip(helpers::utf8::ToLower(*field), "\\'"));
    std::string q = Bind(Strip(text, "\\'"));
    return fmt::format(
        "exists(select 1 from {} h where h.message_id = m.id and h.section = '{{}}'{} and "
        "h.ts_field @@ plainto_tsquery('russian', {}))",
        T("message_header"), name, q);
  }
  // Takes a placeholder rather than a text, so TEXT can reuse the one the header test bound.
  std::string BodyMatch(const std::string& p) {
    return fmt::format(
        "exists(select 1 from {} t where t.message_id = m.id and t.ts_field @@ "
        "plainto_tsquery('russian', {}))",
        T("message_part_tsvector"), p);
  }
  std::string Sent(const std::string& cmp) {
    return fmt::format(
        "(exists(select 1 from {} h where h.message_id = m.id and h.section = '{{}}' and "
        "lower(h.name) = 'date' and {}))",
        T("message_header"), cmp);
  }
  static std::string SentEpoch() {
    return fmt::format("extract(epoch from ostel_try_timestamptz(substring(h.raw_value from '{}')))",
                       kSentPattern);
  }
  // "*" and the upper bound are the message count for sequence sets and UIDNEXT - 1 for UIDs. A
  // set that names no message gives "(false)", because "()" is not valid SQL: with count 10, "50"
  // gives "(false)".
  Result<std::string> Set(const std::string& text, bool uid) {
    auto top = uid ? src.uidNext() : src.count();
    if (!top) return commerr::Err(Trace(top.error()));
    uint64_t highest = uid ? (*top > 0 ? *top - 1 : 0) : *top;
    std::string cond = set::NewConditionGenerator(c, text, highest, uid).Condition();
    return cond == set::kEmptyCondition ? std::string("(false)") : cond;
  }

  // A group whose kids all give empty text gives empty text itself, as "()" and "(NOT ())" do, so
  // such groups restrict nothing. The first error from any kid ends the walk.
  Result<std::string> Key(const SearchKey& k) {
    using Op = SearchKey::Op;
    switch (k.op) {
      case Op::kAnd:
      case Op::kOr:
      case Op::kNot: {
        std::vector<std::string> parts;
        for (const auto& kid : k.kids) {
          auto s = Key(kid);
          if (!s) return s;
          if (!s->empty()) parts.push_back(std::move(*s));
        }
        if (parts.empty()) return std::string();
        // NOT joins its kids with and and then negates the group: NOT with kids a and b reads not
        // (a and b).
        if (k.op == Op::kOr) return fmt::format("({})", fmt::join(parts, " or "));
        return fmt::format("{}({})", k.op == Op::kNot ? "not " : "", fmt::join(parts, " and "));
      }
      case Op::kSeqSet:
        return Set(k.set, false);
      case Op::kKey:
        break;
    }
    const std::string& w = k.word;
    const std::string arg0 = k.args.empty() ? std::string() : k.args[0];
    // Each word also matches with UN in front, negated; OLD tests \Seen just as SEEN does.
    static constexpr std::pair<const char*, const char*> kFlags[] = {
        {"ANSWERED", "\\Answered"}, {"DELETED", "\\Deleted"}, {"DRAFT", "\\Draft"},
        {"FLAGGED", "\\Flagged"},   {"SEEN", "\\Seen"},       {"OLD", "\\Seen"}};
    static constexpr std::pair<const char*, const char*> kHeaders[] = {
        {"BCC", "Bcc"}, {"CC", "Cc"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"TO", "To"}};
    for (const auto& [word, flag] : kFlags) {
      if (w == word) return Flag(flag, false);
      if (w == std::string("UN") + word) return Flag(flag, true);
    }
    if (w == "NEW") return Flag("\\Seen", true);
    if (w == "KEYWORD" || w == "UNKEYWORD") return Flag(arg0, w == "UNKEYWORD");
    for (const auto& [word, field] : kHeaders) {
      if (w == word) {
        std::string f = field;
        return "(" + HeaderMatch(&f, arg0) + ")";
      }
    }
    if (w == "HEADER") return "(" + HeaderMatch(&arg0, k.args.size() > 1 ? k.args[1] : "") + ")";
    if (w == "BODY") return "(" + BodyMatch(Bind(Strip(arg0, "\\'"))) + ")";
    if (w == "TEXT") {
      std::string header = HeaderMatch(nullptr, arg0);
      // HeaderMatch bound the text last, so next - 1 is its placeholder: TEXT word uses $2 in both
      // halves with one bound value. The header part must therefore be built first.
      return fmt::format("({} or {})", header, BodyMatch(fmt::format("${}", next - 1)));
    }
    // Date keys carry the epoch seconds of the day's start; ON and SENTON add 86399 to cover the
    // whole day, e.g. 1706745600 to 1706831999 for 1 Feb 2024. These numbers are written into the
    // text, not bound.
    const int64_t d = k.number;
    if (w == "ALL") return std::string("(true)");
    if (w == "BEFORE") return fmt::format("(m.date < {})", d);
    if (w == "SINCE") return fmt::format("(m.date >= {})", d);
    if (w == "ON") return fmt::format("((m.date >= {}) and (m.date <= {}))", d, d + 86399);
    if (w == "LARGER") return fmt::format("(m.size > {})", d);
    if (w == "SMALLER") return fmt::format("(m.size < {})", d);
    if (w == "SENTBEFORE") return Sent(fmt::format("{} < {}", SentEpoch(), d));
    if (w == "SENTSINCE") return Sent(fmt::format("{} >= {}", SentEpoch(), d));
    if (w == "SENTON")
      return Sent(fmt::format("{0} >= {1} and {0} <= {2}", SentEpoch(), d, d + 86399));
    if (w == "RECENT")
      return fmt::format("(m.id = any(coalesce(array[{}]::bigint[], array[]::bigint[])))",
                         fmt::join(src.recent, ","));
    if (w == "UID") return Set(arg0, true);
    return commerr::Err(imapgrammar::ErrSearchUnknownKW);
  }
};

// row_ starts before the first row and Next moves it on; Val reads column 0 (sequence number) and
// column 1 (UID). A failed Val and Close both set empty_, after which Next returns false.
class SearchIter final : public osteltypes::ImapSearchIter {
 public:
  SearchIter() = default;
  SearchIter(::pgsql::Result rows, bool uid) : rows_(std::move(rows)), uid_(uid) {}

  bool Next(const ctx::Context&) override {
    if (empty_) return false;
    return ++row_ < rows_.Rows();
  }
  Result<osteltypes::ImapNumUid> Val(const ctx::Context&) override {
    if (empty_ || row_ < 0 || row_ >= rows_.Rows() || rows_.Cols() < 2) {
      empty_ = true;
      return commerr::Err(errSearchRow);
    }
    auto num = ::pgsql::ParseInt(rows_.Text(row_, 0));
    auto id = ::pgsql::ParseInt(rows_.Text(row_, 1));
    if (!num || !id) {
      empty_ = true;
      return commerr::Err(Trace(num ? id.error() : num.error()));
    }
    // In UID mode both fields carry the UID, so callers that read num get UIDs.
    return osteltypes::ImapNumUid{uint64_t(uid_ ? *id : *num), uint64_t(*id)};
  }
  Error Close(const ctx::Context&) override {
    rows_ = {};
    empty_ = true;
    return {};
  }

 private:
  ::pgsql::Result rows_;
  // empty_ reads rows_ in its initializer, which works because rows_ is declared first; a
  // default-made iterator therefore starts empty.
  bool uid_ = false, empty_ = rows_.Rows() == 0;
  int row_ = -1;
};

// NewSearchIter returns this both for a condition that tests nothing and, together with the error,
// when the statement fails. Only parse and key errors give a null iterator.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> Empty(Error err = {}) {
  return {std::make_shared<SearchIter>(), std::move(err)};
}

// The statement with JIT compilation off. A text key under OR or NOT stays a per-message
// subquery whose planned cost the server counts as if every message were probed on its own
// (body vectors have no index by message), even when it runs the subquery once as a hash:
// a 10,000-message folder was costed in the millions, past the thresholds for compiling,
// inlining and optimising, which took 300 ms of a 400 ms search that runs in 90 ms without
// them. The work is in the text-search functions, which compiling does not speed up.
Result<::pgsql::Result> Run(const ctx::Context& c, const Folder& f, const std::string& tmpl,
                            const ::pgsql::Params& params) {
  auto q = sql::Stmt(tmpl, f.prefix);
  if (!q) return commerr::Err(Trace(q.error()));
  auto l = sql::internal::Lease(c, *f.pools, f.domain);
  if (!l) return commerr::Err(Trace(l.error()));
  // set local holds only until the transaction ends, so the connection keeps no changed setting
  // afterwards.
  auto tx = ::pgsql::Tx::Begin(c, **l);
  if (!tx) return commerr::Err(Trace(tx.error()));
  Result<::pgsql::Result> rows = tx->conn().Exec(c, "set local jit = off");
  if (rows) rows = tx->conn().Exec(c, *q, params);
  // Ends the transaction before the error is checked, so a failed statement closes it too.
  sql::internal::EndTx(c, *tx);  // read only: nothing to commit
  if (!rows) return commerr::Err(Trace(rows.error()));
  return rows;
}

}  // namespace

Result<Condition> KeyCondition(const ctx::Context& c, const SearchKey& key, const Sources& src,
                               int param) {
  Builder b{c, src, {}, param};
  auto text = b.Key(key);
  if (!text) return commerr::Err(Trace(text.error()));
  return Condition{std::move(*text), std::move(b.params)};
}

osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> NewSearchIter(
    const ctx::Context& c, const Folder& f, const std::string& criteria, bool uid) {
  auto root = imapgrammar::ParseSearch(criteria);
  if (!root) return {nullptr, Trace(root.error())};
  // The lambdas capture c and f by reference and are only called inside KeyCondition below.
  Sources src{f.prefix,
              [&] { return sql::GetMsgCount(c, *f.pools, f.domain, f.prefix, f.name); },
              [&] { return sql::GetUidNext(c, *f.pools, f.domain, f.prefix, f.name); },
              f.recent};
  // Starting at 2 leaves $1 for the folder name, which is bound first below.
  auto cond = KeyCondition(c, *root, src, 2);
  if (!cond) return {nullptr, Trace(cond.error())};
  // An empty or parentheses-only condition, as "()" gives, matches no message and runs no
  // statement.
  if (Strip(cond->text, "() \t\r\n").empty()) return Empty();

  ::pgsql::Params params = {f.name};
  for (auto& p : cond->params) params.push_back(std::move(p));
  // The inner select numbers every message of the folder by id before the condition filters, so
  // m.num is the sequence number within the whole folder. There is no order by, so row order is
  // not promised.
  auto rows = Run(c, f,
                  "select m.num, m.id from (select (row_number() over (order by "
                  "\"{p}_message\".id))::bigint as num, id, date, size from \"{p}_message\" where "
                  "folder_id in (select id from \"{p}_folder\" where name = $1)) as m where " +
                      cond->text,
                  params);
  if (!rows) return Empty(Trace(rows.error()));
  return {std::make_shared<SearchIter>(std::move(*rows), uid), {}};
}

}  // namespace plugins::modules::mailstorage::pgsql2::search
