// The plugin side of the SQLite settings database: identity, settings form, named
// actions (check block, check, current parameters) and the in-process locks.
#include <nlohmann/json.hpp>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/errors.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::settingsdb::sqlite {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Trace;
using osteltypes::DoArgs;
using osteltypes::SettingsDescriptor;

namespace {

constexpr const char* kDatabaseDirLabel = "Путь до каталога с БД параметров";
constexpr const char* kCheckButtonText = "Проверить доступность";
SettingsDescriptor FormRows(const std::string& database_dir) {
  return {{osteltypes::kSettingText, "DatabaseDir", kDatabaseDirLabel, database_dir}};
}

// A folder typed by the administrator is absolute (a relative one would follow the
// server's working directory), has no ".." element and no NUL or control character.
Error CheckDatabaseDir(const std::string& dir) {
  auto refuse = [](const char* why) {
    return commerr::Wrap(ErrInvalidDatabaseDir, ErrInvalidDatabaseDir.Text() + ": " + why);
  };
  if (dir.empty() || dir.front() != '/') return refuse("the path must be absolute");
  for (unsigned char ch : dir)
    if (ch < 0x20 || ch == 0x7f) return refuse("the path holds a control character");
  for (size_t start = 0; start <= dir.size();) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    if (std::string_view(dir).substr(start, end - start) == "..")
      return refuse("the path holds a \"..\" element");
    start = end + 1;
  }
  return {};
}

Result<std::any> GetCheckBlock(SqliteSettingsDb&, const Context&, const DoArgs&) {
  return std::any(el::Els{plaztk::tk::CheckRow("settingsdb_check", kCheckButtonText)});
}

// Opens a scratch database in the given folder with the settings database's connection
// settings and creates and drops a table in it. temp.sqlite3 stays in the folder.
Result<std::any> Check(SqliteSettingsDb&, const Context& c, const DoArgs& args) {
  auto it = args.find("DatabaseDir");
  const std::string* dir = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!dir) return commerr::Unexpected(ErrGlobalParamNotSet);
  if (Error err = CheckDatabaseDir(*dir)) return Err(err);
  auto db = ::sqlite::Db::Open(JoinClean(*dir, kCheckFileName));
  if (!db) return Err(db.error());
  (*db)->SetContext(&c);
  auto sp = ::sqlite::Savepoint::Begin(**db, "settingsdb_check");
  if (!sp) return Err(sp.error());
  if (Error err = (*db)->Exec(
          "create table if not exists foo_bar (id integer primary key, name text not null)"))
    return Err(err);
  if (Error err = (*db)->Exec("drop table foo_bar")) return Err(err);
  if (Error err = sp->Release()) return Err(err);
  return std::any();
}

}  // namespace

const std::unordered_map<std::string_view, SqliteSettingsDb::ActionFn>&
SqliteSettingsDb::DoActions() {
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"get_check_block", GetCheckBlock},
      {"check", Check},
  };
  return actions;
}

SqliteSettingsDb::SqliteSettingsDb(UnixClock now)
    : now_(std::move(now)), locks_(std::make_shared<LockRegistry>()) {}

SqliteSettingsDb::~SqliteSettingsDb() {
  if (pool_) (void)pool_->Close();  // nobody to tell: Close first to see the error
}

Error SqliteSettingsDb::DelSettings(const Context&, const std::string&) {
  return Trace(ErrNotImplemented);
}

Result<std::any> SqliteSettingsDb::Do(const Context& c, std::string_view action, DoArgs args) {
  if (action == "get_config") {
    // The configuration dump's record of this plugin (it holds no secret).
    std::lock_guard lk(mu_);
    return std::any(nlohmann::ordered_json{{"DatabaseDir", cfg_.DatabaseDir}});
  }
  const auto& actions = DoActions();
  // contains() rather than comparing iterators: std::any makes that comparison ambiguous.
  if (!actions.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  auto r = actions.find(action)->second(*this, c, args);
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> SqliteSettingsDb::GetDesc(const Context&) {
  return std::string("SQLite settings database");
}
Result<std::string> SqliteSettingsDb::GetName(const Context&) { return std::string(kPluginName); }
Result<int> SqliteSettingsDb::GetPType(const Context&) { return int{osteltypes::kSettingsDB}; }
Result<std::string> SqliteSettingsDb::GetVersion(const Context&) { return std::string("1.0.0"); }
bool SqliteSettingsDb::IsShared(const Context&) { return false; }
bool SqliteSettingsDb::WebExists(const Context&) { return false; }

Result<SettingsDescriptor> SqliteSettingsDb::GetEmptySettings(const Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  return FormRows(cv ? cv->DataDir : std::string());
}

Result<SettingsDescriptor> SqliteSettingsDb::GetSettings(const Context&, const std::string&) {
  std::lock_guard lk(mu_);
  return FormRows(cfg_.DatabaseDir);
}

// Nothing is stored here (the choice lives in the node configuration); the form is only
// checked, so that a folder the database could not be opened from is never saved.
Error SqliteSettingsDb::SetSettings(const Context&, const std::string&,
                                    const osteltypes::FormValues& values) {
  auto it = values.find("DatabaseDir");
  if (it == values.end()) return Trace(ErrGlobalParamNotSet);
  if (Error err = CheckDatabaseDir(it->second)) return Trace(err);
  return {};
}

Result<std::any> SqliteSettingsDb::Web(const Context&, const std::string&, const std::string&,
                                       const osteltypes::FormValues&) {
  return Err(ErrNotImplemented);
}

bool SqliteSettingsDb::Init(const Context&) {
  std::lock_guard lk(mu_);
  locks_ = std::make_shared<LockRegistry>();
  return true;
}

std::shared_ptr<LockRegistry> SqliteSettingsDb::Locks() const {
  std::lock_guard lk(mu_);
  return locks_;
}

void SqliteSettingsDb::Lock(const Context& c, int64_t lock_type) { Locks()->Lock(c, lock_type); }
bool SqliteSettingsDb::TryLock(const Context& c, int64_t lock_type) {
  return Locks()->TryLock(c, lock_type);
}
void SqliteSettingsDb::Unlock(const Context& c, int64_t lock_type) {
  Locks()->Unlock(c, lock_type);
}

std::shared_ptr<osteltypes::SettingsDbPlugin> New() { return std::make_shared<SqliteSettingsDb>(); }

std::shared_ptr<SqliteSettingsDb> NewWithClock(UnixClock now) {
  return std::make_shared<SqliteSettingsDb>(std::move(now));
}

}  // namespace plugins::modules::settingsdb::sqlite
