// The named actions of the SQLite queue store.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/durable/durable.h"
#include "libs/journal/journal.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Err;
using commerr::Trace;
using osteltypes::DoArgs;

namespace {

// "add_message_for_rcpt" and "add_message_for_rcpts": the same add, over one copy or
// several.
template <auto take>
Result<std::any> AddMessage(SqliteFilesQueue& q, const Context& c, const DoArgs& args) {
  // Every store-backed action first goes through Checked, which fails when no store is open and
  // runs the store's upkeep before the action.
  auto s = q.Checked(c);
  if (!s) return Err(s.error());
  // take is a function passed as a template argument that turns the action arguments into the
  // add's input; a parse failure returns before the store is touched.
  auto a = take(args);
  if (!a) return Err(a.error());
  if (Error err = (*s)->Add(c, *a)) return commerr::Unexpected(err);
  return std::any();
}

// Answers with the saved queue folder as the single key SMTPQueueDir; a failed lookup of the
// folder is returned as the error.
Result<std::any> GetConfig(SqliteFilesQueue&, const Context& c, const DoArgs&) {
  auto dir = QueueDir(c, Root());
  if (!dir) return Err(dir.error());
  return std::any(nlohmann::ordered_json{{"SMTPQueueDir", *dir}});
}

Result<std::any> GetCheckBlock(SqliteFilesQueue&, const Context&, const DoArgs&) {
  return std::any(common::CheckBlock());
}

// Builds its text from errno, so it must be called straight after the failing system call, before
// anything else can change errno.
Error FileError(const char* op, const std::string& path) {
  return commerr::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Makes the folder, writes and removes a file in it, and creates and drops a table in a
// scratch database there; nothing but the folder stays.
Result<std::any> Check(SqliteFilesQueue&, const Context& c, const DoArgs& args) {
  // The folder comes from the action's arguments, not from saved settings. A missing argument
  // gives ErrGlobalParamNotSet, which Do passes back unchanged.
  const std::string* dir = common::TextArg(args, "SMTPQueueDir");
  if (!dir) return commerr::Unexpected(common::ErrGlobalParamNotSet);
  // The form's folder rules in IsAdminDir apply before any directory is made.
  if (!IsAdminDir(*dir)) return Err(ErrInvalidQueueDir);
  if (Error err = durable::MakeDirs(*dir)) return commerr::Unexpected(err);
  std::string file = (std::filesystem::path(*dir) / "temp.file").lexically_normal().string();
  // O_NOFOLLOW refuses a symbolic link in place of the file, O_TRUNC empties a leftover from an
  // earlier check, and mode 0600 keeps the file to its owner.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return commerr::Unexpected(FileError("open", file));
  if (::close(fd) != 0) return commerr::Unexpected(FileError("close", file));
  if (::unlink(file.c_str()) != 0) return commerr::Unexpected(FileError("remove", file));

  std::string path = (std::filesystem::path(*dir) / "temp.sqlite3").lexically_normal().string();
  // Removes the scratch database and its -wal, -shm and -journal companions on every return from
  // here on; db is declared after it, so the connection is destroyed before the files are removed.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path + suffix);
    }
  } cleanup{path};
  sqlite::Options o;
  // Waits up to five seconds on a locked database instead of failing at once.
  o.busy_timeout = std::chrono::seconds(5);
  auto db = sqlite::Db::Open(path, o);
  if (!db) return Err(db.error());
  (*db)->SetContext(&c);
  // Creating and dropping a table shows that a database can be written in the folder, not only
  // plain files.
  if (Error err = (*db)->Exec(
          "create table if not exists foo_bar (id integer primary key, name text not null)"))
    return Err(err);
  if (Error err = (*db)->Exec("drop table foo_bar")) return Err(err);
  // Closing explicitly lets a close error be reported; Cleanup then deletes the files.
  if (Error err = (*db)->Close()) return Err(err);
  return std::any();
}

Result<std::any> AddModeratedMsg(SqliteFilesQueue& q, const Context& c, const DoArgs& args) {
  auto s = q.Checked(c);
  if (!s) return Err(s.error());
  const std::string* sender = common::TextArg(args, "sender");
  if (!sender) return Err(common::ErrInvalidArgument);
  // On success the new moderation entry's id is returned as an Integer.
  auto id = (*s)->AddModerated(c, *sender);
  if (!id) return Err(id.error());
  return std::any(osteltypes::Integer{*id});
}

Result<std::any> GetModeratedMsg(SqliteFilesQueue& q, const Context& c, const DoArgs& args) {
  auto s = q.Checked(c);
  if (!s) return Err(s.error());
  // IdArg parses the "id" argument; its error is returned as it is.
  auto id = common::IdArg(args, "id");
  if (!id) return Err(id.error());
  auto sender = (*s)->GetModerated(c, *id);
  if (!sender) return Err(sender.error());
  return std::any(osteltypes::Text(*sender));
}

Result<std::any> DeleteModeratedMsg(SqliteFilesQueue& q, const Context& c, const DoArgs& args) {
  auto s = q.Checked(c);
  if (!s) return Err(s.error());
  auto id = common::IdArg(args, "id");
  if (!id) return Err(id.error());
  if (Error err = (*s)->DeleteModerated(c, *id)) return Err(err);
  return std::any();
}

}  // namespace

// Built once, on the first call, and keyed by action name; Do looks each requested action up here.
const std::unordered_map<std::string_view, SqliteFilesQueue::ActionFn>&
SqliteFilesQueue::DoActions() {
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"add_message_for_rcpt", AddMessage<common::TakeAddArgs>},
      {"add_message_for_rcpts", AddMessage<common::TakeAddAllArgs>},
      {"get_config", GetConfig},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
      {"add_moderated_msg", AddModeratedMsg},
      {"get_moderated_msg", GetModeratedMsg},
      {"delete_moderated_msg", DeleteModeratedMsg},
  };
  return actions;
}

}  // namespace plugins::modules::smtpqueue::sqlitefiles
