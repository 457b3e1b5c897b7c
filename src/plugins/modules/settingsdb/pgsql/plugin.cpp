// The plugin side of the PostgreSQL settings database: identity, settings form, named
// actions (check block, check, current parameters), the node id, and the advisory locks.
#include <charconv>
#include <nlohmann/json.hpp>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "libs/pgsql/tx.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"

namespace plugins::modules::settingsdb::pgsql {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Trace;
using osteltypes::DoArgs;
using osteltypes::SettingsDescriptor;

namespace {

constexpr const char* kCheckButtonText = "Проверить подключение";

// The local host, as the empty form suggests it.
constexpr const char* kDefaultHost = "localhost";
constexpr int kDefaultPort = 5432;
constexpr const char* kDefaultDb = "ostel_settings";
constexpr const char* kDefaultUser = "postgres";
constexpr int kDefaultMaxConn = 40;

// Passwords never enter a form: the password row is always empty, and a form posted with
// an empty password keeps the stored one.
SettingsDescriptor FormRows(const std::string& host, int port, const std::string& db,
                            const std::string& user, int max_conn) {
  return {
      {osteltypes::kSettingText, "Host", "Адрес сервера", host},
      {osteltypes::kSettingInt, "Port", "Порт сервера", port},
      {osteltypes::kSettingText, "Db", "Имя базы данных", db},
      {osteltypes::kSettingText, "User", "Имя пользователя", user},
      {osteltypes::kSettingPassword, "Pass", "Пароль", ""},
      {osteltypes::kSettingIntMin, "MaxConn", "Максимальное количество одновременных подключений",
       max_conn, 1},
  };
}

std::string TextArg(const DoArgs& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return {};
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

Result<std::any> GetCheckBlock(PgsqlSettingsDb&, const Context&, const DoArgs&) {
  return std::any(el::Els{plaztk::tk::CheckRow("settingsdb_check", kCheckButtonText)});
}

// Connects with the entered parameters and creates and drops a table in one transaction,
// which is rolled back when either fails. Nothing is validated: a port that is no number
// is tried as 0.
Result<std::any> Check(PgsqlSettingsDb& self, const Context& c, const DoArgs& args) {
  ConnParams p;
  p.Host = TextArg(args, "Host");
  std::string port = TextArg(args, "Port");
  std::from_chars(port.data(), port.data() + port.size(), p.Port);
  p.Db = TextArg(args, "Db");
  p.User = TextArg(args, "User");
  p.Pass = TextArg(args, "Pass");
  if (p.Pass.empty()) {
    // The form never shows the stored password, so an empty one means "unchanged" — but
    // only for the server it belongs to, so that it is never sent anywhere else.
    ConnParams stored = self.Config();
    if (stored.Host == p.Host && stored.Port == p.Port && stored.Db == p.Db &&
        stored.User == p.User)
      p.Pass = stored.Pass;
  }
  ::pgsql::PoolOptions o;
  o.max_conns = 1;
  auto pool = ::pgsql::Pool::New(ConnString(p), o);
  if (!pool) return Err(pool.error());
  struct Closer {
    std::shared_ptr<::pgsql::Pool> p;
    ~Closer() { p->Close(); }
  } closer{*pool};
  auto conn = (*pool)->Acquire(c);
  if (!conn) return Err(conn.error());
  auto tx = ::pgsql::Tx::Begin(c, **conn);
  if (!tx) return Err(tx.error());
  for (const char* sql : {"create table foo_bar(id bigint not null)", "drop table foo_bar"}) {
    if (auto r = (*conn)->Exec(c, sql); !r) return Err(r.error());  // rolled back by tx
  }
  if (Error err = tx->Commit(c)) return Err(err);
  return std::any();
}

}  // namespace

const std::unordered_map<std::string_view, PgsqlSettingsDb::ActionFn>&
PgsqlSettingsDb::ActionMap() {
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"get_check_block", GetCheckBlock},
      {"check", Check},
  };
  return actions;
}

PgsqlSettingsDb::PgsqlSettingsDb(Timing t)
    : timing_(std::move(t)), locks_(std::make_shared<AdvisoryLocks>(timing_.keeper_tick)) {}

// Nobody to tell: Close first to see the error.
PgsqlSettingsDb::~PgsqlSettingsDb() { (void)Close(ctx::Background()); }

Error PgsqlSettingsDb::DelSettings(const Context&, const std::string&) {
  return Trace(ErrNotImplemented);
}

Result<std::any> PgsqlSettingsDb::Do(const Context& c, std::string_view action, DoArgs args) {
  if (action == "get_config") {
    // The configuration dump's record of this plugin, without the password.
    ConnParams p = Config();
    return std::any(nlohmann::ordered_json{{"Host", p.Host},
                                           {"Port", p.Port},
                                           {"Db", p.Db},
                                           {"User", p.User},
                                           {"MaxConn", p.MaxConn}});
  }
  const auto& actions = ActionMap();
  // contains() rather than comparing iterators: std::any makes that comparison ambiguous.
  if (!actions.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  auto r = actions.find(action)->second(*this, c, args);
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> PgsqlSettingsDb::GetDesc(const Context&) {
  return std::string("PostgreSQL settings database");
}
Result<std::string> PgsqlSettingsDb::GetName(const Context&) { return std::string(kPluginName); }
Result<int> PgsqlSettingsDb::GetPType(const Context&) { return int{osteltypes::kSettingsDB}; }
Result<std::string> PgsqlSettingsDb::GetVersion(const Context&) { return std::string("1.1.0"); }
bool PgsqlSettingsDb::IsShared(const Context&) { return true; }
bool PgsqlSettingsDb::WebExists(const Context&) { return false; }

Result<SettingsDescriptor> PgsqlSettingsDb::GetEmptySettings(const Context&) {
  return FormRows(kDefaultHost, kDefaultPort, kDefaultDb, kDefaultUser, kDefaultMaxConn);
}

Result<SettingsDescriptor> PgsqlSettingsDb::GetSettings(const Context&, const std::string&) {
  ConnParams p = Config();
  return FormRows(p.Host, p.Port, p.Db, p.User, p.MaxConn);
}

Error PgsqlSettingsDb::SetSettings(const Context&, const std::string&,
                                   const osteltypes::FormValues&) {
  return {};
}

Result<std::any> PgsqlSettingsDb::Web(const Context&, const std::string&, const std::string&,
                                      const osteltypes::FormValues&) {
  return Err(ErrNotImplemented);
}

bool PgsqlSettingsDb::Init(const Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  std::shared_ptr<AdvisoryLocks> old;
  {
    std::lock_guard lk(mu_);
    nodeId_ = cv ? cv->NodeID : std::string();
    old = std::exchange(locks_, std::make_shared<AdvisoryLocks>(timing_.keeper_tick));
  }
  // A new pass starts with no recorded lock; whatever the old record still held goes.
  old.reset();
  return true;
}

std::shared_ptr<AdvisoryLocks> PgsqlSettingsDb::Locks() const {
  std::lock_guard lk(mu_);
  return locks_;
}

bool PgsqlSettingsDb::TryLock(const Context& c, int64_t lock_type) {
  std::string conninfo;
  {
    std::lock_guard lk(mu_);
    conninfo = connString_;
  }
  return Locks()->TryLock(c, conninfo, lock_type);
}

void PgsqlSettingsDb::Lock(const Context& c, int64_t lock_type) {
  std::string conninfo;
  {
    std::lock_guard lk(mu_);
    conninfo = connString_;
  }
  Locks()->Lock(c, conninfo, lock_type);
}

void PgsqlSettingsDb::Unlock(const Context& c, int64_t lock_type) { Locks()->Unlock(c, lock_type); }

std::shared_ptr<osteltypes::SettingsDbPlugin> New() { return std::make_shared<PgsqlSettingsDb>(); }

std::shared_ptr<PgsqlSettingsDb> NewWithTiming(Timing t) {
  return std::make_shared<PgsqlSettingsDb>(std::move(t));
}

}  // namespace plugins::modules::settingsdb::pgsql
