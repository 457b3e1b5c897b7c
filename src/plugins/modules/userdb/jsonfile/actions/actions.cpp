/*
 * Runs the named actions of the JSON user database through the table DoActions returns. Each
 * action reads its arguments as texts through Arg and passes any argument error back unchanged.
 * The ones that read the database go through Load, which loads the source named by
 * "sdb_plugin_root" and "source_id" on each call. Answers go back in a std::any as a JSON object,
 * a TextList, a Flag, a Text, an ElementList or nothing. Check makes and removes a probe file in
 * the source's directory.
 */
#include "plugins/modules/userdb/jsonfile/actions/actions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "libs/durable/durable.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::actions {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Result;
using ctx::Context;
using osteltypes::DoArgs;
using osteltypes::TextList;
using structs::Items;

// The same error value as osteltypes::ErrNoUserWithEmail, so a caller can match either name.
const commerr::Error ErrNoSuchUserEmail = osteltypes::ErrNoUserWithEmail;

namespace {

// The button label of the row GetCheckBlock returns; "userdb_check" names that row.
constexpr const char* kCheckButtonText = "Проверить доступность";
// Every argument of this table is a text.
Result<std::string> Arg(const DoArgs& args, const char* key) {
  // A missing or non-text argument comes back as osteltypes::Arg's error.
  return osteltypes::Arg<osteltypes::Text>(args, key);
}

// The loaded database of the source named by "source_id".
Result<udb::LoadedJson> Load(const Context& c, const DoArgs& args) {
  auto root = Arg(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto id = Arg(args, "source_id");
  if (!id) return Err(id.error());
  // Nothing is cached: every action loads the file again.
  auto j = udb::LoadJsonDB(c, *root, *id);
  if (!j) return Err(j.error());
  return j;
}

Result<std::any> GetConfig(const Context& c, const DoArgs& args) {
  auto root = Arg(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto id = Arg(args, "source_id");
  if (!id) return Err(id.error());
  auto p = tools::GetSettings(c, *root, *id);
  if (!p) return Err(p.error());
  // An ordered_json keeps Dir before MasterUsersGroup in the output.
  nlohmann::ordered_json j = {{"Dir", p->Dir}, {"MasterUsersGroup", p->MasterUsersGroup}};
  return std::any(std::move(j));
}

template <class Field>
Result<std::any> GroupList(const Context& c, const DoArgs& args, Field field) {
  auto j = Load(c, args);
  if (!j) return Err(j.error());
  TextList out;
  for (const auto& g : Items(j->DB().Groups)) out.push_back(field(g));
  return std::any(std::move(out));
}

Result<std::any> GetGroupNameList(const Context& c, const DoArgs& args) {
  return GroupList(c, args, [](const structs::JsonGroup& g) { return g.Name; });
}

Result<std::any> GetGroupEmailList(const Context& c, const DoArgs& args) {
  return GroupList(c, args, [](const structs::JsonGroup& g) { return g.Email; });
}

Result<std::any> UserIsMemberOfGroup(const Context& c, const DoArgs& args) {
  auto email = Arg(args, "email");
  if (!email) return Err(email.error());
  auto group = Arg(args, "group");
  if (!group) return Err(group.error());
  auto j = Load(c, args);
  if (!j) return Err(j.error());
  const structs::JsonUser* u = j->UserByEmail(*email);
  // An unknown email is an error, not a false answer.
  if (!u) return Err(ErrNoSuchUserEmail);
  return std::any(osteltypes::Flag{j->IsMemeberOfGroup(u->Uid, *group)});
}

Result<std::any> UserGroups(const Context& c, const DoArgs& args) {
  auto email = Arg(args, "email");
  if (!email) return Err(email.error());
  auto j = Load(c, args);
  if (!j) return Err(j.error());
  // The email is lowercased before the lookup, so "A@x" and "a@x" give the same groups.
  return std::any(TextList(j->UserGroups(helpers::utf8::ToLower(*email))));
}

// The file of a source just created, holding the empty database.
Result<std::any> CreateSource(const Context& c, const DoArgs& args) {
  auto root = Arg(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto id = Arg(args, "source_id");
  if (!id) return Err(id.error());
  // An empty error means the file was made; the answer is an empty std::any.
  if (auto err = udb::CreateJsonDB(c, *root, *id)) return Err(err);
  return std::any();
}

// A served source's settings before they are stored: the folder they name is taken or
// refused (udb::TakeFolder). The answer is the note for the administrator, empty for none.
Result<std::any> PrepareSettings(const Context& c, const DoArgs& args) {
  auto root = Arg(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto id = Arg(args, "source_id");
  if (!id) return Err(id.error());
  auto dir = Arg(args, "Dir");
  if (!dir) return Err(dir.error());
  // TakeFolder gives the administrator's note or an error; the note goes back as a Text.
  auto note = udb::TakeFolder(c, *root, *id, *dir);
  if (!note) return Err(note.error());
  return std::any(osteltypes::Text(std::move(*note)));
}

Result<std::any> GetCheckBlock(const Context&, const DoArgs&) {
  return std::any(osteltypes::ElementList{plaztk::tk::CheckRow("userdb_check", kCheckButtonText)});
}

// Builds "<op> <path>: <message>" from an errno value.
commerr::Error SysErr(std::string_view op, const std::string& path, int err) {
  return commerr::New(
      fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

// Whether the source's directory takes files: a probe file "<id>.gob" is made there and
// removed again. The database file itself is neither made nor touched.
Result<std::any> Check(const Context& c, const DoArgs& args) {
  auto root = Arg(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto id = Arg(args, "source_id");
  if (!id) return Err(id.error());
  auto sdb = tools::SettingsDb(c);
  if (!sdb) return Err(sdb.error());
  auto served = tools::IsServed(c, **sdb, *root, *id);
  if (!served) return Err(served.error());
  // A source that is not served is refused before any file work.
  if (!*served) return Err(udb::ErrNoSuchID);
  auto params = tools::ReadParams(c, **sdb, *root, *id);
  if (!params) return Err(params.error());
  const std::string path = udb::JoinPath(params->Dir, *id + ".gob");
  // A directory at the probe path gets its own message instead of open's errno.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Err(commerr::New(fmt::format("{} is a directory", path)));
  // Missing parent folders are made first, so a Dir that does not exist yet can still be checked.
  if (auto err = durable::MakeDirs(durable::DirOf(path))) return Err(err);
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail instead of being followed;
  // O_CREAT with O_TRUNC leaves an empty file whether or not one was there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysErr("open", path, errno));
  ::close(fd);
  // The probe is removed; a failure here is reported with its errno.
  if (::unlink(path.c_str()) != 0) return Err(SysErr("remove", path, errno));
  return std::any();
}

}  // namespace

const std::unordered_map<std::string_view, ActionFn>& DoActions() {
  // Built once on the first call, a function-local static whose initialization C++11 makes
  // thread-safe; nine actions.
  static const std::unordered_map<std::string_view, ActionFn> actions = {
      {"get_config", GetConfig},
      {"get_group_name_list", GetGroupNameList},
      {"get_group_email_list", GetGroupEmailList},
      {"user_is_member_of_group", UserIsMemberOfGroup},
      {"user_groups", UserGroups},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
      {"create_source", CreateSource},
      {"prepare_settings", PrepareSettings},
  };
  return actions;
}

}  // namespace plugins::modules::userdb::jsonfile::actions
