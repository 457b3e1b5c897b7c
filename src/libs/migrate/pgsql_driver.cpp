// The runner on PostgreSQL: a session advisory lock keyed by database, schema and version
// table, so runs of one set on one database queue up while other sets go on.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "libs/migrate/migrate.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/ident.h"
#include "libs/pgsql/tx.h"

namespace migrate {

namespace {

// FNV-1a over the three names (each ended by a NUL, so "ab"+"c" and "a"+"bc" differ),
// read as a signed bigint for pg_advisory_lock.
int64_t LockKey(std::string_view db, std::string_view schema, std::string_view table) {
  uint64_t h = 1469598103934665603ull;
  for (std::string_view part : {db, schema, table}) {
    for (unsigned char ch : part) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0) * 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

// Where the comment at i ends (a "--" line or a nested "/* */"), or i when none starts there.
size_t SkipComment(std::string_view sql, size_t i) {
  if (sql.substr(i, 2) == "--") {
    size_t nl = sql.find('\n', i);
    return nl == std::string_view::npos ? sql.size() : nl + 1;
  }
  if (sql.substr(i, 2) != "/*") return i;
  int depth = 0;
  do {
    if (sql.substr(i, 2) == "/*")
      ++depth, i += 2;
    else if (sql.substr(i, 2) == "*/")
      --depth, i += 2;
    else
      ++i;
  } while (depth > 0 && i < sql.size());
  return std::min(i, sql.size());
}

// The top-level statements of a script, each without its semicolon: semicolons inside
// quotes, quoted names, dollar-quoted bodies and comments do not end one.
std::vector<std::string_view> Statements(std::string_view sql) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  auto is_word = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' ||
           static_cast<unsigned char>(ch) >= 0x80;
  };
  while (i < sql.size()) {
    char ch = sql[i];
    if (size_t end = SkipComment(sql, i); end != i) {
      i = end;
    } else if (ch == '\'' || ch == '"') {
      // E'...' takes backslash escapes; elsewhere a doubled quote is the quote itself.
      bool escapes = ch == '\'' && i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') &&
                     (i < 2 || !is_word(sql[i - 2]));
      for (++i; i < sql.size(); ++i) {
        if (escapes && sql[i] == '\\') {
          ++i;
        } else if (sql[i] == ch) {
          if (i + 1 < sql.size() && sql[i + 1] == ch)
            ++i;
          else
            break;
        }
      }
      ++i;
    } else if (ch == '$' && (i == 0 || !is_word(sql[i - 1]))) {
      size_t end = i + 1;
      while (end < sql.size() && is_word(sql[end]) &&
             !(end == i + 1 && std::isdigit(static_cast<unsigned char>(sql[end]))))
        ++end;
      if (end < sql.size() && sql[end] == '$') {
        std::string_view tag = sql.substr(i, end - i + 1);
        size_t close = sql.find(tag, end + 1);
        i = close == std::string_view::npos ? sql.size() : close + tag.size();
      } else {
        i = end;
      }
    } else if (ch == ';') {
      out.push_back(sql.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  out.push_back(sql.substr(start));
  return out;
}

// The first word of a statement, lower-cased, past blanks and comments; "" for none.
std::string FirstWord(std::string_view stmt) {
  for (size_t i = 0;;) {
    i = stmt.find_first_not_of(" \t\r\n\f\v", i);
    if (i == std::string_view::npos) return "";
    size_t end = SkipComment(stmt, i);
    if (end == i) {
      stmt.remove_prefix(i);
      break;
    }
    i = end;
  }
  std::string word;
  for (char ch : stmt) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) break;
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return word;
}

// The file without the begin it opens with and the commit it closes with, so that it runs in
// the transaction of its version row; refused when it ends a transaction anywhere else.
commerr::Result<std::string_view> Body(int64_t version, std::string_view sql) {
  auto stmts = Statements(sql);
  std::vector<size_t> real;  // statements with some text
  for (size_t i = 0; i < stmts.size(); ++i)
    if (!FirstWord(stmts[i]).empty()) real.push_back(i);
  const char* from = sql.data();
  const char* to = sql.data() + sql.size();
  bool opened = false, closed = false;
  for (size_t k = 0; k < real.size(); ++k) {
    std::string_view st = stmts[real[k]];
    std::string w = FirstWord(st);
    bool opens = w == "begin" || w == "start";
    bool closes = w == "commit" || w == "end";
    if (opens && k == 0) {
      from = st.data() + st.size();
      opened = true;
    } else if (closes && k + 1 == real.size()) {
      to = st.data();
      closed = true;
    } else if (opens || closes || w == "rollback" || w == "abort") {
      return commerr::Err(commerr::New(fmt::format(
          "migration {} ends a transaction part-way; it cannot be committed with its version",
          version)));
    }
  }
  // What such a file did was never committed: it does not count as run.
  if (opened && !closed)
    return commerr::Err(
        commerr::New(fmt::format("migration {} opens a transaction it does not close", version)));
  // The opening begin's semicolon is skipped with it.
  if (from != sql.data() && from < to && *from == ';') ++from;
  return from < to ? std::string_view(from, to - from) : std::string_view();
}

// An error that says nothing of the file: the connection or the server went away, the run
// was cancelled, or the server ran short. The next start runs the file again.
bool Transient(const ctx::Context& c, const commerr::Error& err) {
  if (c.Done() || pgsql::IsConnectionError(err) || pgsql::IsRetryable(err)) return true;
  std::string state = pgsql::SqlState(err);
  return state.empty() || state == "55P03" || state.starts_with("08") || state.starts_with("53") ||
         state.starts_with("57") || state.starts_with("58");
}

class PgDriverImpl final : public Driver {
 public:
  PgDriverImpl(pgsql::Conn& conn, std::string table) : conn_(conn), table_(std::move(table)) {
    auto quoted = pgsql::QuoteIdent(table_);
    if (quoted)
      quoted_ = std::move(*quoted);
    else
      bad_name_ = quoted.error();
  }
  ~PgDriverImpl() override {
    // Nobody to tell: Unlock first to see the error.
    if (locked_) (void)Unlock(ctx::Background());
  }

  commerr::Error Lock(const ctx::Context& c, std::chrono::milliseconds wait) override {
    if (locked_) return commerr::Trace(commerr::New("migration lock already held"));
    if (bad_name_) return commerr::Trace(bad_name_);
    auto names = conn_.Exec(c,
                            "select current_database(), coalesce(current_schema(), ''), "
                            "current_setting('lock_timeout')");
    if (!names) return commerr::Trace(names.error());
    key_ = LockKey(names->Text(0, 0), names->Text(0, 1), table_);
    where_ =
        fmt::format("database \"{}\", table {}.{}", names->Text(0, 0), names->Text(0, 1), quoted_);
    std::string old_timeout(names->Text(0, 2));
    // lock_timeout bounds the wait for the advisory lock as for any other lock.
    auto set = conn_.Exec(c, "select set_config('lock_timeout', $1, false)",
                          {fmt::format("{}ms", std::max<int64_t>(1, wait.count()))});
    if (!set) return commerr::Trace(set.error());
    auto got = conn_.Exec(c, "select pg_advisory_lock($1)", {static_cast<long long>(key_)});
    auto reset = conn_.Exec(c, "select set_config('lock_timeout', $1, false)", {old_timeout});
    if (!got) {
      if (pgsql::SqlState(got.error()) == "55P03") return commerr::Trace(ErrLockTimeout);
      return commerr::Trace(got.error());
    }
    locked_ = true;
    if (!reset) return commerr::Trace(reset.error());
    auto made = conn_.Exec(c, fmt::format("create table if not exists {} (version bigint not null "
                                          "primary key, dirty boolean not null)",
                                          quoted_));
    if (!made) return commerr::Trace(made.error());
    return {};
  }

  commerr::Error Unlock(const ctx::Context& c) override {
    if (!locked_) return {};
    locked_ = false;
    // A file that failed inside its own transaction block leaves it open and failed. A
    // rollback that fails too fails the unlock below, which reports it.
    if (conn_.InTransaction()) (void)conn_.Exec(c, "rollback");
    auto r = conn_.Exec(c, "select pg_advisory_unlock($1)", {static_cast<long long>(key_)});
    if (!r) return commerr::Trace(r.error());
    return {};
  }

  commerr::Result<State> Version(const ctx::Context& c) override {
    auto r = conn_.Exec(c, fmt::format("select version, dirty from {} limit 1", quoted_));
    if (!r) return commerr::Err(r.error());
    State s;
    if (r->Rows() > 0) {
      auto v = r->Int(0, 0);
      if (!v) return commerr::Err(v.error());
      auto d = r->Bool(0, 1);
      if (!d) return commerr::Err(d.error());
      s.version = *v;
      s.dirty = *d;
    }
    return s;
  }

  commerr::Error SetVersion(const ctx::Context& c, int64_t version, bool dirty) override {
    auto tx = pgsql::Tx::Begin(c, conn_);
    if (!tx) return commerr::Trace(tx.error());
    if (auto e = WriteRow(c, version, dirty)) return commerr::Trace(e);
    if (auto e = tx->Commit(c)) return commerr::Trace(e);
    return {};
  }

  commerr::Error Apply(const ctx::Context& c, int64_t version, std::string_view sql,
                       int64_t record_after) override {
    auto body = Body(version, sql);
    if (!body) return commerr::Trace(body.error());
    commerr::Error err = [&]() -> commerr::Error {
      auto tx = pgsql::Tx::Begin(c, conn_);
      if (!tx) return commerr::Trace(tx.error());
      if (auto e = WriteRow(c, record_after, false)) return commerr::Trace(e);
      if (auto e = conn_.ExecScript(c, *body)) return commerr::Trace(e);
      return commerr::Trace(tx->Commit(c));
    }();
    if (!err || Transient(c, err)) return err;
    // The file failed on this database, and nothing of it stayed.
    if (auto e = SetVersion(c, version, true)) return commerr::Trace(e);
    return err;
  }

  bool Atomic() const override { return true; }

  std::string Where() const override { return where_; }

 private:
  // Replaces the row inside the caller's transaction.
  commerr::Error WriteRow(const ctx::Context& c, int64_t version, bool dirty) {
    if (auto r = conn_.Exec(c, "delete from " + quoted_); !r) return commerr::Trace(r.error());
    if (version == kNoVersion) return {};
    auto r = conn_.Exec(c, fmt::format("insert into {} (version, dirty) values ($1, $2)", quoted_),
                        {static_cast<long long>(version), dirty});
    if (!r) return commerr::Trace(r.error());
    return {};
  }

  pgsql::Conn& conn_;
  std::string table_;
  std::string quoted_;
  std::string where_;
  commerr::Error bad_name_;
  int64_t key_ = 0;
  bool locked_ = false;
};

}  // namespace

std::unique_ptr<Driver> PgDriver(pgsql::Conn& conn, std::string table) {
  return std::make_unique<PgDriverImpl>(conn, std::move(table));
}

}  // namespace migrate
