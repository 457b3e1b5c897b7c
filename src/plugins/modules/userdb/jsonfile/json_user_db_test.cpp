/*
 * Google Test cases that drive the JSON user database plugin through a PassEnv environment with a
 * real settings database and temporary folders. The fixture registers one plugin object in the
 * pool and sets the master-user separator. SampleSource stores settings, writes the sample file
 * jsonUserDB_<id>.gob and makes the source the provider of a.test, which is how the facade test
 * finds it. The cases cover identity and settings, lookups, the address list, named actions, the
 * directory check, web pages, folder changes on save, prepare_settings and the userdb facades.
 */
#include "plugins/modules/userdb/jsonfile/json_user_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "plugins/actions/userdb/aliases.h"
#include "plugins/actions/userdb/groups.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"
#include "util/auth_helper.h"

namespace plugins::modules::userdb::jsonfile {
namespace {

namespace fs = std::filesystem;
using osteltypes::DoArgs;
using osteltypes::Text;
using osteltypes::TextList;
using Strs = std::vector<std::string>;

// Two groups (Admins holds Staff), one user in Staff with an alternate address, one
// outside any group, one redirect to Staff and a foreign address.
std::string SampleFile() {
  // The digests are computed at run time, so the file holds whatever udb::PasswordDigest produces,
  // which is the form CheckAuth compares against.
  const std::string bob = udb::PasswordDigest("bob-pw");
  const std::string eve = udb::PasswordDigest("eve-pw");
  // Bob's primary address is mixed case on purpose. Lookups given other spellings must still find
  // him and return this stored form.
  return R"({"Users":[
 {"Uid":"u1","Email":"Bob@A.test","Password":")" +
         bob + R"(","DisplayName":"Bob B",
  "AlternateEmails":["robert@a.test"],"Quota":300},
 {"Uid":"u2","Email":"eve@a.test","Password":")" +
         eve + R"(","DisplayName":"Eve","Quota":-1}],
"Groups":[
 {"Gid":"g1","Name":"Staff","Email":"staff@a.test","MemberUsers":["u1"]},
 {"Gid":"g2","Name":"Admins","Email":"admins@a.test","MemberGroups":["g1"]}],
"Redirects":[
 {"Rid":"r1","Email":"info@a.test","Destinations":["staff@a.test","x@elsewhere.test"],"Name":"Info desk"}]})";
}

class JsonUserDBTest : public ::testing::Test {
 protected:
  JsonUserDBTest() {
    // Registering plugin_ itself lets the registry-based facades reach the same object the tests
    // configure. An empty error means success.
    EXPECT_FALSE(env_.pool->Set(c_, tools::kPluginName, osteltypes::kUserDB, plugin_));
    EXPECT_FALSE(env_.db().SetString(c_, "MasterUserSep", "*"));
  }
  // A served source with the sample file, listed as the provider of a.test.
  void SampleSource(const std::string& id = "s1") {
    // The id is new at this point, so SetSettings skips the folder check and succeeds even though
    // Dir does not exist yet.
    ASSERT_FALSE(plugin_->SetSettings(c_, id, {{"Dir", Dir()}, {"MasterUsersGroup", "Admins"}}));
    fs::create_directories(Dir());
    std::ofstream(Dir() + "/jsonUserDB_" + id + ".gob") << SampleFile();
    // Making the source the provider of a.test is what lets the facade functions find s1 from an
    // address's domain.
    ASSERT_FALSE(ostelfuncs::SetUserDBProvider(c_, {.Name = id,
                                                    .MailDomain = "a.test",
                                                    .PluginName = tools::kPluginName,
                                                    .PluginDesc = "",
                                                    .SourceID = id,
                                                    .UseInGal = true}));
  }
  std::string Dir() { return env_.dir() + "/udb"; }
  std::string Root() { return tools::PluginRoot(); }
  commerr::Result<std::any> Do(std::string_view action, DoArgs args) {
    return plugin_->Do(c_, action, std::move(args));
  }
  // UnTrace removes the trace layers, so the text compares with the bare message.
  static std::string ErrText(const commerr::Error& e) { return commerr::UnTrace(e).Text(); }

  ostel_testing::PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<osteltypes::UserDBPlugin> plugin_ = New();
};

TEST_F(JsonUserDBTest, IdentityAndSettings) {
  EXPECT_EQ(*plugin_->GetName(c_), "jsonFileUserDB");
  EXPECT_EQ(*plugin_->GetDesc(c_), "JSON File User DB");
  EXPECT_EQ(*plugin_->GetVersion(c_), "1.0.1");
  EXPECT_EQ(*plugin_->GetPType(c_), 1);
  EXPECT_FALSE(plugin_->IsShared(c_));
  EXPECT_TRUE(plugin_->WebExists(c_));
  EXPECT_TRUE(plugin_->Init(c_));
  auto empty = plugin_->GetEmptySettings(c_);
  ASSERT_TRUE(empty);
  // Two rows. Within a row, index 1 is the key, 2 the label and 3 the value.
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ(*(*empty)[0][1].get<std::string>(), "Dir");
  EXPECT_EQ(*(*empty)[0][2].get<std::string>(), "Directory path of user/group databases");
  EXPECT_EQ(*(*empty)[1][2].get<std::string>(), "Group name of master users");
  EXPECT_EQ(*(*empty)[1][3].get<std::string>(), "");

  // The folder "one" is never created. The first save is for a new id and is not checked, so it is
  // accepted anyway.
  const std::string one = env_.dir() + "/one", two = env_.dir() + "/two";
  ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", one}, {"MasterUsersGroup", "M"}}));
  // The second save goes through TakeFolder, which accepts an empty existing folder. That form has
  // no MasterUsersGroup, so "" is stored for it.
  fs::create_directory(two);  // an empty folder, where the source starts anew
  ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", two}}));
  // Still listed once: the second save took the served branch and did not append.
  EXPECT_EQ(*env_.db().GetStringList(c_, Root() + "|SourceIDs"), Strs{"s1"});
  auto rows = plugin_->GetSettings(c_, "s1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*(*rows)[0][3].get<std::string>(), two);
  EXPECT_EQ(*(*rows)[1][3].get<std::string>(), "");
  EXPECT_TRUE(commerr::Is(plugin_->SetSettings(c_, "a/b", {}), tools::ErrInvalidSourceID));

  // An unserved id changes nothing; the stored Dir of s1 is still there.
  EXPECT_EQ(ErrText(plugin_->DelSettings(c_, "s2")), "no such sourceID");
  EXPECT_EQ(*env_.db().GetString(c_, Root() + "|s1|Dir"), two);
  ASSERT_FALSE(plugin_->DelSettings(c_, "s1"));
  EXPECT_EQ(*env_.db().GetStringList(c_, Root() + "|SourceIDs"), Strs{});
  // After deletion the key reads back as "".
  EXPECT_EQ(*env_.db().GetString(c_, Root() + "|s1|Dir"), "");
  EXPECT_EQ(ErrText(plugin_->GetSettings(c_, "s1").error()), "no settings for this source id");
}

TEST_F(JsonUserDBTest, UserOperations) {
  SampleSource();
  // A leading space and an upper-case domain still authenticate. Bob's alternate address does not.
  EXPECT_TRUE(*plugin_->Auth(c_, "s1", " bob@a.TEST", "bob-pw", false));
  EXPECT_FALSE(*plugin_->Auth(c_, "s1", "robert@a.test", "bob-pw", false));
  // Master login works for Bob because he is in Staff, which is a member of Admins, the configured
  // master group. Eve is in no group.
  EXPECT_TRUE(*plugin_->Auth(c_, "s1", "bob@a.test", "bob-pw", true));
  EXPECT_FALSE(*plugin_->Auth(c_, "s1", "eve@a.test", "eve-pw", true));
  EXPECT_EQ(*plugin_->UserByEmail(c_, "s1", "BOB@a.test"), "Bob@A.test");
  EXPECT_EQ(ErrText(plugin_->UserByEmail(c_, "s1", "robert@a.test").error()),
            "no user with this email");
  EXPECT_EQ(*plugin_->NormalEmail(c_, "s1", "bob@a.test"), "Bob@A.test");
  // NormalEmail gives "" without error where UserByEmail fails.
  EXPECT_EQ(*plugin_->NormalEmail(c_, "s1", "nobody@a.test"), "");
  EXPECT_EQ(*plugin_->UserQuotaMB(c_, "s1", "bob@a.test"), 300);
  EXPECT_EQ(*plugin_->UserQuotaMB(c_, "s1", "nobody@a.test"), -1);
  auto alias = plugin_->ExpandAlias(c_, "s1", "info@a.test");
  ASSERT_TRUE(alias);
  // The redirect's staff address expands to its member Bob, in stored spelling, and the foreign
  // destination is kept as it is.
  EXPECT_EQ(*alias, (Strs{"Bob@A.test", "x@elsewhere.test"}));

  // Every load-based operation of a source the plugin does not serve.
  EXPECT_TRUE(commerr::Is(plugin_->Auth(c_, "s9", "bob@a.test", "bob-pw", false).error(),
                          udb::ErrNoSuchID));
  // Every load-based method reports an unserved source the same way.
  EXPECT_TRUE(commerr::Is(plugin_->UserQuotaMB(c_, "s9", "bob@a.test").error(), udb::ErrNoSuchID));
  EXPECT_TRUE(commerr::Is(plugin_->ExpandAlias(c_, "s9", "x").error(), udb::ErrNoSuchID));
}

TEST_F(JsonUserDBTest, GlobalAddressList) {
  SampleSource();
  auto all = plugin_->GetGALAllObjectsInfos(c_, "s1");
  ASSERT_TRUE(all);
  Strs seen;
  for (const auto& i : *all) seen.push_back(i.Email + "|" + i.DisplayName);
  // Groups come first, then users, then redirects, each in file order with its display name.
  EXPECT_EQ(seen, (Strs{"staff@a.test|Staff", "admins@a.test|Admins", "Bob@A.test|Bob B",
                        "eve@a.test|Eve", "info@a.test|Info desk"}));
  // Index 2 is Bob. The full list leaves out his alternate, which the single lookup below
  // includes.
  EXPECT_TRUE((*all)[2].AltEmails.empty());
  auto bob = plugin_->GetGALObjectInfo(c_, "s1", "bob@a.test");
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ((*bob)->AltEmails, Strs{"robert@a.test"});
  auto info = plugin_->GetGALObjectInfo(c_, "s1", "INFO@a.test");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->DisplayName, "Info desk");
  // An alternate address is not found by the single lookup either.
  EXPECT_EQ(ErrText(plugin_->GetGALObjectInfo(c_, "s1", "robert@a.test").error()),
            "no user with this email");
}

TEST_F(JsonUserDBTest, NamedActions) {
  SampleSource();
  auto cfg = Do("get_config", {{"source_id", Text("s1")}});
  ASSERT_TRUE(cfg);
  // ordered_json keeps Dir before MasterUsersGroup, so the dumped text can be compared exactly.
  EXPECT_EQ(std::any_cast<nlohmann::ordered_json>(*cfg).dump(),
            R"({"Dir":")" + Dir() + R"(","MasterUsersGroup":"Admins"})");
  EXPECT_EQ(std::any_cast<TextList>(*Do("get_group_name_list", {{"source_id", Text("s1")}})),
            (Strs{"Staff", "Admins"}));
  EXPECT_EQ(std::any_cast<TextList>(*Do("get_group_email_list", {{"source_id", Text("s1")}})),
            (Strs{"staff@a.test", "admins@a.test"}));
  // Admins is reached through Staff's membership, and the upper-case address still matches.
  EXPECT_EQ(std::any_cast<TextList>(
                *Do("user_groups", {{"source_id", Text("s1")}, {"email", Text("BOB@A.TEST")}})),
            (Strs{"Staff", "Admins"}));
  EXPECT_EQ(std::any_cast<TextList>(
                *Do("user_groups", {{"source_id", Text("s1")}, {"email", Text("none@a.test")}})),
            Strs{});
  auto member = [&](std::string email, std::string group) {
    return Do("user_is_member_of_group",
              {{"source_id", Text("s1")}, {"email", Text(email)}, {"group", Text(group)}});
  };
  // The group name matches regardless of case ("admins"). An unknown group gives false, while an
  // unknown user gives an error.
  EXPECT_TRUE(std::any_cast<bool>(*member("bob@a.test", "admins")));
  EXPECT_FALSE(std::any_cast<bool>(*member("eve@a.test", "Admins")));
  EXPECT_FALSE(std::any_cast<bool>(*member("bob@a.test", "No group")));
  EXPECT_EQ(ErrText(member("none@a.test", "Admins").error()), "no user with this email");

  // A source without groups; arguments of the wrong kind; names outside the table.
  ASSERT_FALSE(plugin_->SetSettings(c_, "s2", {{"Dir", Dir()}}));
  // s2 shares s1's folder but its file is named after its id. create_source starts it empty, so it
  // has no groups.
  ASSERT_TRUE(Do("create_source", {{"source_id", Text("s2")}}));
  EXPECT_EQ(std::any_cast<TextList>(*Do("get_group_name_list", {{"source_id", Text("s2")}})),
            Strs{});
  // A number where the email text belongs makes the action fail.
  EXPECT_FALSE(Do("user_groups", {{"source_id", Text("s1")}, {"email", 5}}));
  EXPECT_TRUE(commerr::Is(Do("no_such", {}).error(), osteltypes::ErrDoActionNotFound));
  // The caller cannot point an action at another settings root.
  EXPECT_TRUE(Do("get_config", {{"source_id", Text("s1")}, {"sdb_plugin_root", Text("x")}}));

  // This action needs no source id and returns a single element, which the test renders to HTML to
  // check the button's label, target and classes.
  auto block = Do("get_check_block", {});
  ASSERT_TRUE(block);
  auto els = std::any_cast<osteltypes::ElementList>(*block);
  ASSERT_EQ(els.size(), 1u);
  std::string html = plaztk::elements::Render(els[0], 0);
  EXPECT_NE(html.find("Проверить доступность"), std::string::npos);
  EXPECT_NE(html.find("userdb_check"), std::string::npos);
  EXPECT_NE(html.find("btn btn-outline-success btn-block"), std::string::npos);
}

TEST_F(JsonUserDBTest, CheckOfTheDirectory) {
  std::ofstream(env_.dir() + "/file") << "x";
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {env_.dir() + "/new/sub", true},
      {env_.dir() + "/file/sub", false},
  };
  for (const auto& tc : cases) {
    // The same id is used for both cases. Deleting its settings after each case makes the next
    // save a new id again, which skips the folder check.
    const std::string id = "temp_0123456789abcdef0123456789abcdef";
    ASSERT_FALSE(plugin_->SetSettings(c_, id, {{"Dir", tc.dir}}));
    auto r = Do("check", {{"source_id", Text(id)}});
    // A nested path that does not exist yet passes. A path below a plain file cannot be made, so
    // the check fails.
    EXPECT_EQ(bool(r), tc.ok) << tc.dir;
    // Nothing is left: neither the probe nor a database file.
    EXPECT_FALSE(fs::exists(tc.dir + "/" + id + ".gob"));
    // The check leaves nothing behind, neither the probe named <id>.gob nor a database file.
    EXPECT_FALSE(fs::exists(tc.dir + "/jsonUserDB_" + id + ".gob"));
    ASSERT_FALSE(plugin_->DelSettings(c_, id));  // as the console's check leaves them
  }
  // For source s3 the probe path d/s3.gob is already a directory, so the check fails with "is a
  // directory".
  fs::create_directories(env_.dir() + "/d/s3.gob");
  ASSERT_FALSE(plugin_->SetSettings(c_, "s3", {{"Dir", env_.dir() + "/d"}}));
  EXPECT_NE(ErrText(Do("check", {{"source_id", Text("s3")}}).error()).find("is a directory"),
            std::string::npos);
  EXPECT_TRUE(commerr::Is(Do("check", {{"source_id", Text("s9")}}).error(), udb::ErrNoSuchID));
}

TEST_F(JsonUserDBTest, WebLoadsThenLooksUpThePage) {
  ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", Dir()}}));
  // Settings alone make no file, and no page makes one.
  auto none = plugin_->Web(c_, "s1", "user_list", {});
  // Settings alone make no file. The load fails with the system's "No such file or directory", and
  // the failed page creates no file either.
  ASSERT_FALSE(none);
  EXPECT_NE(ErrText(none.error()).find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(Dir() + "/jsonUserDB_s1.gob"));
  ASSERT_TRUE(Do("create_source", {{"source_id", Text("s1")}}));
  // create_source makes the file readable and writable by the owner only.
  EXPECT_EQ(fs::status(Dir() + "/jsonUserDB_s1.gob").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto r = plugin_->Web(c_, "s1", "no_such_page", {});
  // The page lookup fails only after the source has loaded.
  EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrDoActionNotFound));
  EXPECT_TRUE(commerr::Is(plugin_->Web(c_, "s9", "main", {}).error(), udb::ErrNoSuchID));
  EXPECT_TRUE(commerr::Is(Do("create_source", {{"source_id", Text("s9")}}).error(), udb::ErrNoSuchID));
}

// A served source's folder changes only to one that holds its file, which must load, or to
// an empty one, where the empty database is started; any other is refused before anything
// of the form is stored, and the source goes on from its own folder.
TEST_F(JsonUserDBTest, AFolderChangedOnTheConsoleHoldsADatabase) {
  SampleSource();
  const std::string home = Dir();
  const auto file = [](const std::string& dir) { return dir + "/jsonUserDB_s1.gob"; };
  const auto users = [&] {
    // users() gives -1 when the source fails to load, which the last step relies on.
    auto j = udb::LoadJsonDB(c_, Root(), "s1");
    return j ? static_cast<int>(structs::Items(j->DB().Users).size()) : -1;
  };
  // nullopt when the folder was never created, which distinguishes that case from an empty
  // listing.
  const auto listing = [](const std::string& dir) -> std::optional<Strs> {
    if (!fs::is_directory(dir)) return std::nullopt;
    Strs names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto stored = [&](const char* name) {
    return *env_.db().GetString(c_, Root() + "|s1|" + name);
  };
  const auto write = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  };
  // The count in the home file is the baseline every refused save must keep.
  const int sample_users = users();
  ASSERT_GT(sample_users, 0);
  const Strs db_file{"jsonUserDB_s1.gob"};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool taken;
    int users;  // in the source's database after the save
    // The expected listing of the candidate folder after the save: nullopt where it must not have
    // been created.
    std::optional<Strs> files;
  } cases[] = {
      {"missing", [](const std::string&) {}, false, sample_users, std::nullopt},
      {"a plain file", [&](const std::string& d) { write(d, "x"); }, false, sample_users,
       std::nullopt},
      {"other files", [&](const std::string& d) { write(d + "/notes.txt", "x"); }, false,
       sample_users, Strs{"notes.txt"}},
      {"a broken file", [&](const std::string& d) { write(file(d), R"({"Users": [)"); }, false,
       sample_users, db_file},
      {"a directory in the file's place",
       [&](const std::string& d) { fs::create_directories(file(d)); }, false, sample_users,
       db_file},
      {"the moved file", [&](const std::string& d) { write(file(d), SampleFile()); }, true,
       sample_users, db_file},
      {"empty", [](const std::string& d) { fs::create_directories(d); }, true, 0, db_file},
  };
  // Only "the moved file" and "empty" are accepted. In every other case nothing in the folder is
  // created or removed, and the source keeps its home file.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string dir = env_.dir() + "/" + tc.name;
    tc.make(dir);
    auto err = plugin_->SetSettings(c_, "s1", {{"Dir", dir}, {"MasterUsersGroup", "M"}});
    // No error exactly when the folder was taken.
    EXPECT_EQ(!err, tc.taken) << ErrText(err);
    if (err) {
      EXPECT_TRUE(commerr::Is(err, osteltypes::ErrSettingsRefused));
      // The refusal names the folder and asks for jsonUserDB_s1.gob to be moved there.
      EXPECT_NE(ErrText(err).find("Папка " + dir + " не принята"), std::string::npos);
      EXPECT_NE(ErrText(err).find("Перенесите файл jsonUserDB_s1.gob в папку " + dir),
                std::string::npos);
    }
    // On refusal neither value changes, not even MasterUsersGroup, although "M" is a valid name.
    EXPECT_EQ(stored("Dir"), tc.taken ? dir : home);
    EXPECT_EQ(stored("MasterUsersGroup"), tc.taken ? "M" : "Admins");
    EXPECT_EQ(users(), tc.users);
    EXPECT_EQ(listing(dir), tc.files);
    // An empty folder gets a fresh empty database with owner-only permissions.
    if (tc.taken && tc.users == 0)
      EXPECT_EQ(fs::status(file(dir)).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    // Back home, where the file is.
    ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", home}, {"MasterUsersGroup", "Admins"}}));
    // Going home is accepted because the file is there, so the sample users are back for the next
    // case.
    ASSERT_EQ(users(), sample_users);
  }

  // The folder the source keeps is taken as it is: a file gone missing there stays an
  // outage and is never made again by a save.
  fs::rename(file(home), file(home) + ".away");
  // Saving the source's current folder passes even without the file. No file is made, and loading
  // now fails.
  ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", home}, {"MasterUsersGroup", "M"}}));
  EXPECT_EQ(listing(home), Strs{"jsonUserDB_s1.gob.away"});
  EXPECT_EQ(users(), -1);
}

// The console asks before it stores a form: the folder is taken as a save takes it, nothing
// of the settings is stored, and the answer is the note for the administrator.
TEST_F(JsonUserDBTest, PreparedSettingsTakeTheFolderAndStoreNothing) {
  SampleSource();
  const std::string fresh = env_.dir() + "/fresh";
  fs::create_directories(fresh);
  const auto prepare = [&](const std::string& dir) {
    // Dir is given as a separate argument next to source_id, as the form would carry it.
    return Do("prepare_settings", {{"source_id", Text("s1")}, {"Dir", Text(dir)}});
  };
  auto note = prepare(fresh);
  ASSERT_TRUE(note) << ErrText(note.error());
  // The note names the new folder, the file, and the old folder whose users were not carried over.
  EXPECT_EQ(std::any_cast<Text>(*note),
            "В папке " + fresh + " начата новая пустая база пользователей (файл " +
                "jsonUserDB_s1.gob); пользователи из папки " + Dir() + " в неё не перенесены.");
  EXPECT_TRUE(fs::exists(fresh + "/jsonUserDB_s1.gob"));
  // The stored Dir is still the old one; preparing writes no settings.
  EXPECT_EQ(*env_.db().GetString(c_, Root() + "|s1|Dir"), Dir());
  // The form then stores the folder, which holds the file now, with no word.
  EXPECT_EQ(std::any_cast<Text>(*prepare(fresh)), "");
  // The save now finds the file in fresh, so it is accepted, and preparing the same folder again
  // yields no note.
  ASSERT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", fresh}}));
  EXPECT_EQ(std::any_cast<Text>(*prepare(fresh)), "");
  // A folder that does not exist is refused as a save would refuse it.
  EXPECT_TRUE(commerr::Is(prepare(env_.dir() + "/none").error(), osteltypes::ErrSettingsRefused));
  EXPECT_TRUE(
      commerr::Is(Do("prepare_settings", {{"source_id", Text("s9")}, {"Dir", Text(fresh)}}).error(),
                  udb::ErrNoSuchID));
}

// The facades of the user databases reach the plugin as the server's logins do.
TEST_F(JsonUserDBTest, ThroughTheFacades) {
  SampleSource();
  namespace f = plugins::actions::userdb;
  EXPECT_TRUE(*f::Auth(c_, "bob@a.test", "bob-pw", false));
  EXPECT_FALSE(*f::Auth(c_, "bob@a.test", "eve-pw", false));
  EXPECT_EQ(*f::UserByEmail(c_, "BOB@a.test"), "bob@a.test");
  EXPECT_EQ(*f::UserQuotaMB(c_, "bob@a.test"), 300);
  // With "*" the login means "eve as seen by bob". Bob's password works because Bob is a master
  // user; Eve's login to Bob's box fails because she is not.
  auto login = util::AuthHelper(c_, "eve@a.test*bob@a.test", "bob-pw", f::Auth, f::UserByEmail);
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->User, "eve@a.test");
  EXPECT_FALSE(util::AuthHelper(c_, "bob@a.test*eve@a.test", "eve-pw", f::Auth, f::UserByEmail));
  ASSERT_FALSE(ostelfuncs::SetMailStorage(
      c_, {.MailDomain = "a.test", .PluginName = "x", .PluginDesc = ""}));
  // The alternate address expands to Bob's primary address in stored spelling.
  auto alias = f::ExpandAlias(c_, "robert@a.test");
  ASSERT_TRUE(alias) << alias.error().Text();
  EXPECT_EQ(*alias, Strs{"Bob@A.test"});
  EXPECT_EQ(*f::GetUserGroups(c_, "bob@a.test"), (Strs{"Staff", "Admins"}));
  // Groups by domain reach s1 through the a.test provider and come back in file order.
  EXPECT_EQ(*f::GetGroups(c_, "a.test"), (Strs{"Staff", "Admins"}));
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile
