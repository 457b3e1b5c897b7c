// The named actions of the PostgreSQL queue store.
#include <charconv>
#include <nlohmann/json.hpp>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/smtpqueue/pgsql/plugin.h"
#include "plugins/modules/smtpqueue/pgsql/rows.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Err;
using commerr::Trace;
using osteltypes::DoArgs;

namespace {

// "add_message_for_rcpt" and "add_message_for_rcpts": the same add, over one copy or
// several.
template <auto take>
Result<std::any> AddMessage(PgsqlQueue& q, const Context& c, const DoArgs& args) {
  // take is chosen at compile time by the DoActions table: TakeAddArgs for one copy,
  // TakeAddAllArgs for a list.
  auto a = take(args);
  if (!a) return Err(a.error());
  // Use hands the store's pool to the lambda, and AddCopies queues every copy of the add. Success
  // returns an empty any.
  if (Error err = q.Use(c, [&](Pool& pool) { return AddCopies(c, pool, *a); })) return Err(err);
  return std::any();
}

Result<std::any> GetConfig(PgsqlQueue&, const Context& c, const DoArgs&) {
  auto s = ReadConnSettings(c);
  if (!s) return Err(s.error());
  // The password stays in the settings database.
  return std::any(nlohmann::ordered_json{{"Host", s->Host},
                                         {"Port", s->Port},
                                         {"Db", s->Db},
                                         {"User", s->User},
                                         {"Pass", ""},
                                         {"MaxConn", s->MaxConn},
                                         {"MaxQueueItems", s->MaxQueueItems}});
}

Result<std::any> GetHost(PgsqlQueue&, const Context& c, const DoArgs&) {
  // The host comes straight from the settings database in the context's values, under the store's
  // root.
  auto host = ctx_funcs::GetCtxValues(c)->Settings->GetString(c, Root() + "|Host");
  if (!host) return Err(host.error());
  return std::any(osteltypes::Text(*host));
}

Result<std::any> GetCheckBlock(PgsqlQueue&, const Context&, const DoArgs&) {
  return std::any(common::CheckBlock());
}

// Connects with the posted values and creates and drops a table in one transaction. An
// empty password is the stored one, but only for the server, database and user it was
// stored for: a check never sends it anywhere else.
Result<std::any> Check(PgsqlQueue&, const Context& c, const DoArgs& args) {
  const std::string *user = common::TextArg(args, "User"), *pass = common::TextArg(args, "Pass"),
                    *host = common::TextArg(args, "Host"), *port = common::TextArg(args, "Port"),
                    *db = common::TextArg(args, "Db"), *max = common::TextArg(args, "MaxConn");
  // All six fields must be present as text; any one missing gives ErrGlobalParamNotSet.
  if (!user || !pass || !host || !port || !db || !max)
    return commerr::Unexpected(common::ErrGlobalParamNotSet);
  // Both numbers are parsed before any connection is attempted, so a port such as "5432x" fails
  // early.
  auto max_conn = common::ParseDecimal(*max);
  if (!max_conn) return Err(max_conn.error());
  auto port_num = common::ParseDecimal(*port);
  if (!port_num) return Err(port_num.error());
  std::string password = *pass;
  // For example, with a stored "db1":5432/q as user u, a blank pass posted for that same quadruple
  // uses the stored password. Posting host "db2" keeps the password empty.
  if (password.empty()) {
    auto stored = ReadConnSettings(c);
    if (!stored) return Err(stored.error());
    if (stored->Host == *host && stored->Port == *port_num && stored->Db == *db &&
        stored->User == *user)
      password = stored->Pass;
  }
  ::pgsql::PoolOptions o;
  o.max_conns = static_cast<int>(PoolSize(*max_conn));
  auto pool = Pool::New(ConnString(*user, password, *host, *port_num, *db), o);
  if (!pool) return Err(pool.error());
  // Closer is declared before lease and tx, so they are destroyed first and the lease goes back to
  // the pool before the pool is closed, on every return path.
  struct Closer {
    std::shared_ptr<Pool> p;
    ~Closer() { p->Close(); }
  } closer{*pool};
  auto lease = (*pool)->Acquire(c);
  if (!lease) return Err(lease.error());
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Err(tx.error());
  // The table name is fixed; creating and dropping it tests connection, rights and transactions in
  // one go.
  if (auto r = (*lease)->Exec(c, "create table foo_bar(id bigint not null);"); !r)
    return Err(r.error());
  if (auto r = (*lease)->Exec(c, "drop table foo_bar;"); !r) return Err(r.error());
  if (Error err = tx->Commit(c)) return Err(err);
  return std::any();
}

Result<std::any> AddModeratedMsg(PgsqlQueue& q, const Context& c, const DoArgs& args) {
  // Each moderation action first needs a pool from Checked; its error is returned as is.
  auto pool = q.Checked(c);
  if (!pool) return Err(pool.error());
  const std::string* sender = common::TextArg(args, "sender");
  if (!sender) return Err(common::ErrInvalidArgument);
  auto id = AddModerated(c, **pool, *sender);
  if (!id) return Err(id.error());
  // The new moderation id is returned as an Integer.
  return std::any(osteltypes::Integer{*id});
}

Result<std::any> GetModeratedMsg(PgsqlQueue& q, const Context& c, const DoArgs& args) {
  auto pool = q.Checked(c);
  if (!pool) return Err(pool.error());
  // The id may arrive as an Integer or as an Id.
  auto id = common::IdArg(args, "id");
  if (!id) return Err(id.error());
  auto sender = GetModerated(c, **pool, *id);
  if (!sender) return Err(sender.error());
  return std::any(osteltypes::Text(*sender));
}

Result<std::any> DeleteModeratedMsg(PgsqlQueue& q, const Context& c, const DoArgs& args) {
  auto pool = q.Checked(c);
  if (!pool) return Err(pool.error());
  auto id = common::IdArg(args, "id");
  if (!id) return Err(id.error());
  if (Error err = DeleteModerated(c, **pool, *id)) return Err(err);
  return std::any();
}

}  // namespace

const std::unordered_map<std::string_view, PgsqlQueue::ActionFn>& PgsqlQueue::DoActions() {
  // Built once on first call. The keys point at string literals, so the string_view keys stay
  // valid for the program's life.
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"add_message_for_rcpt", AddMessage<common::TakeAddArgs>},
      {"add_message_for_rcpts", AddMessage<common::TakeAddAllArgs>},
      {"get_config", GetConfig},
      {"get_host", GetHost},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
      {"add_moderated_msg", AddModeratedMsg},
      {"get_moderated_msg", GetModeratedMsg},
      {"delete_moderated_msg", DeleteModeratedMsg},
  };
  return actions;
}

}  // namespace plugins::modules::smtpqueue::pgsql
