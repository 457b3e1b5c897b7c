/*
 * Tests the per-source JSON user database: creating, loading, caching and saving its file, then
 * lookups, logins, membership walks and alias expansion over one database. LoadTest registers
 * sources in a settings database held by PassEnv under a temporary folder. It then checks file
 * names, permission modes, exact file text, error messages and concurrent updates. DBTest runs
 * each lookup test twice, once on an indexed database built from a JsonDB and once on a copy made
 * changed with MutableDB, whose lookups scan. Both runs must agree on every result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::udb {
namespace {

namespace fs = std::filesystem;
using Strs = std::vector<std::string>;

// The exact text CreateJsonDB writes: tab indents, three null lists and no final newline.
const char* kEmptyFile = "{\n\t\"Users\": null,\n\t\"Groups\": null,\n\t\"Redirects\": null\n}";

// One of everything, as the console writes it: [] for a list it made, null for one it
// never set, escapes of "<", ">" and "&".
const char* kFullFile = R"({
	"Users": [
		{
			"Uid": "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
			"Email": "Bob@Example.test",
			"Password": "2bbe0c4f00fbd8be5f5be1d6551f17b1a40ff06f37b147761a30b90bd0504617c5f4fe846e7ef3231fdae6926d879371fa869119918fe06d7ada4202ec682bac",
			"DisplayName": "Bob \u003cthe builder\u003e \u0026 co",
			"AlternateEmails": [],
			"Quota": -1
		},
		{
			"Uid": "ffffffffffffffffffffffffffffffff",
			"Email": "ÄNNE@example.test",
			"Password": "",
			"DisplayName": "Änne\n\"Quote\"\\",
			"AlternateEmails": [
				"anne.alt@example.test"
			],
			"Quota": 1024
		}
	],
	"Groups": [
		{
			"Gid": "11111111111111111111111111111111",
			"Name": "Staff",
			"Email": "staff@example.test",
			"AlternateEmails": null,
			"MemberGroups": null,
			"MemberUsers": [
				"0a1b2c3d4e5f60718293a4b5c6d7e8f9"
			]
		}
	],
	"Redirects": [
		{
			"Rid": "22222222222222222222222222222222",
			"Email": "info@example.test",
			"Destinations": [
				"staff@example.test",
				"Outside@Elsewhere.test"
			],
			"Name": "Info"
		}
	]
})";

// Declared ahead so LoadTest can build users; the default alternates live only here.
JsonUser User(std::string uid, std::string email, std::string password, Strs alts = {});

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates and rewrites the whole file; write errors are not checked.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps permission and special bits only, so results compare to 0600 or 0700. A failed stat is
// recorded as a test failure.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LoadTest : public ::testing::Test {
 protected:
  // Serves a source whose directory is dir (below the test's folder).
  void Serve(const std::string& id, const std::string& dir, const std::string& master = "") {
    auto& db = env_.db();
    // These setters return an error that is empty on success. A source is served once its id is in
    // the id list, with its Dir and MasterUsersGroup set.
    ASSERT_FALSE(db.StrListAppend(c_, tools::SourceIDsKey(root_), id));
    ASSERT_FALSE(db.SetString(c_, tools::SourceKey(root_, id, "Dir"), dir));
    ASSERT_FALSE(db.SetString(c_, tools::SourceKey(root_, id, "MasterUsersGroup"), master));
  }
  // Serves a source and makes its file, as the console's creation of a source does.
  void Create(const std::string& id, const std::string& dir) {
    Serve(id, dir);
    ASSERT_FALSE(CreateJsonDB(c_, root_, id));
  }
  // Builds paths below the test's temporary folder.
  std::string Dir(const std::string& sub) { return env_.dir() + "/" + sub; }

  // env_ must be declared before c_ and root_, which are initialised from it.
  ostel_testing::PassEnv env_;
  const ctx::Context& c_ = env_.c;
  const std::string root_ = tools::PluginRoot();
};

// An unserved id cannot be created. Creation makes each missing directory 0700 (both "a" and
// "a/b") and the file 0600, named jsonUserDB_<id>.gob.
TEST_F(LoadTest, CreationMakesThePrivateDirectoryAndTheEmptyFile) {
  EXPECT_TRUE(commerr::Is(CreateJsonDB(c_, root_, "s1"), ErrNoSuchID));
  Create("s1", Dir("a/b"));
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->Path, Dir("a/b") + "/jsonUserDB_s1.gob");
  EXPECT_EQ(ReadFile(j->Path), kEmptyFile);
  EXPECT_EQ(Mode(j->Path), 0600);
  EXPECT_EQ(Mode(Dir("a/b")), 0700);
  EXPECT_EQ(Mode(Dir("a")), 0700);
  // The empty file leaves all three lists unset (null), not empty.
  EXPECT_FALSE(j->DB().Users || j->DB().Groups || j->DB().Redirects);
  EXPECT_EQ(j->ID, "s1");
  EXPECT_EQ(j->PluginName, "");
  // A file already there is kept.
  WriteFile(j->Path, kFullFile);
  ASSERT_FALSE(CreateJsonDB(c_, root_, "s1"));
  EXPECT_EQ(ReadFile(j->Path), kFullFile);
}

// A file that went missing is an outage: every load fails, nothing is written in its
// place, and the file put back is read again.
TEST_F(LoadTest, AFileThatWentMissingFailsTheLoadsAndIsNotReplaced) {
  Create("s1", Dir("d"));
  const std::string path = Dir("d") + "/jsonUserDB_s1.gob";
  WriteFile(path, kFullFile);
  // Loaded once so a cached copy exists; the failures below show that the cache is not served once
  // the file is gone.
  ASSERT_TRUE(LoadJsonDB(c_, root_, "s1"));  // cached
  fs::rename(path, Dir("away"));
  // Both the plain load and the load for update must fail.
  for (bool update : {false, true}) {
    auto j = update ? LoadJsonDBForUpdate(c_, root_, "s1") : LoadJsonDB(c_, root_, "s1");
    ASSERT_FALSE(j) << update;
    EXPECT_NE(j.error().Text().find("jsonUserDB_s1.gob: No such file or directory"),
              std::string::npos)
        << j.error().Text();
  }
  EXPECT_FALSE(fs::exists(path));
  fs::rename(Dir("away"), path);
  auto back = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->UserByEmail("bob@example.test"));
}

// An empty Dir gives a bare relative name. The working directory is restored before any ASSERT can
// end the test.
TEST_F(LoadTest, AnEmptyDirectoryMeansTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(env_.dir());
  Create("s0", "");
  auto j = LoadJsonDB(c_, root_, "s0");
  fs::current_path(cwd);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->Path, "jsonUserDB_s0.gob");
  EXPECT_EQ(ReadFile(env_.dir() + "/jsonUserDB_s0.gob"), kEmptyFile);
}

// A file on disk does not make an unserved id loadable. Ids that are empty, "..", or contain "/",
// "|" or a NUL byte are rejected as invalid; the NUL one is built with an explicit length so it is
// kept.
TEST_F(LoadTest, OnlyServedSafeSourcesLoad) {
  Serve("s1", Dir("d"));
  fs::create_directories(Dir("d"));
  WriteFile(Dir("d") + "/jsonUserDB_other.gob", kEmptyFile);
  auto other = LoadJsonDB(c_, root_, "other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(commerr::Is(other.error(), ErrNoSuchID));
  EXPECT_EQ(commerr::UnTrace(other.error()).Text(), "no db with this ID");
  for (const std::string& bad : Strs{"", "..", "a/b", "a|b", std::string("a\0b", 3)}) {
    auto r = LoadJsonDBForUpdate(c_, root_, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), tools::ErrInvalidSourceID));
  }
}

// Loading decodes the escapes, and an empty list stays empty, not null. The save writes the text
// again from memory, escapes included, over whatever is on disk.
TEST_F(LoadTest, FileTextRoundTripsByteForByte) {
  Serve("s1", Dir("d"));
  fs::create_directories(Dir("d"));
  const std::string path = Dir("d") + "/jsonUserDB_s1.gob";
  WriteFile(path, kFullFile);
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j) << j.error().Text();
  const auto& bob = (*j->DB().Users)[0];
  EXPECT_EQ(bob.DisplayName, "Bob <the builder> & co");
  EXPECT_TRUE(bob.AlternateEmails && bob.AlternateEmails->empty());
  EXPECT_EQ((*j->DB().Users)[1].Quota, 1024);
  WriteFile(path, "x");  // the save must replace it whole
  ASSERT_FALSE(j->SaveDB(c_));
  EXPECT_EQ(ReadFile(path), kFullFile);
  EXPECT_EQ(Mode(path), 0600);
}

// Member names match regardless of case, and unknown ones ("Extra", "More") are dropped. The save
// writes canonical names, fills in missing fields and keeps the missing lists null.
TEST_F(LoadTest, MemberNamesIgnoreCaseAndUnknownOnesAreDropped) {
  Serve("s1", Dir("d"));
  fs::create_directories(Dir("d"));
  const std::string path = Dir("d") + "/jsonUserDB_s1.gob";
  WriteFile(path, R"({"users":[{"EMAIL":"a@x.test","quota":5,"Extra":{"x":[1]}}],"More":1})");
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j) << j.error().Text();
  ASSERT_TRUE(j->UserByEmail("A@X.TEST"));
  EXPECT_EQ(j->UserQuotaMB("a@x.test"), 5);
  ASSERT_FALSE(j->SaveDB(c_));
  EXPECT_EQ(ReadFile(path),
            "{\n\t\"Users\": [\n\t\t{\n\t\t\t\"Uid\": \"\",\n\t\t\t\"Email\": \"a@x.test\",\n"
            "\t\t\t\"Password\": \"\",\n\t\t\t\"DisplayName\": \"\",\n"
            "\t\t\t\"AlternateEmails\": null,\n\t\t\t\"Quota\": 5\n\t\t}\n\t],\n"
            "\t\"Groups\": null,\n\t\"Redirects\": null\n}");
}

// Each bad text fails the load with an error containing error_part, and the file is left exactly
// as written.
TEST_F(LoadTest, BadFilesFailTheLoadAndStayAsTheyAre) {
  Serve("s1", Dir("d"));
  fs::create_directories(Dir("d"));
  const std::string path = Dir("d") + "/jsonUserDB_s1.gob";
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {" \n\t", "EOF"},
      {R"({"Users":[{"Quota":1.5}]})", "number 1.5 into field JsonUser.Quota of type int64"},
      {R"({"Users":[{"Quota":"5"}]})", "string into field JsonUser.Quota"},
      {R"({"Users":[{"Quota":9223372036854775808}]})", "JsonUser.Quota"},
      {R"({"Users":{}})", "object into field JsonDB.Users"},
      {R"({"Groups":[{"MemberUsers":[1]}]})", "number 1 into field JsonGroup.MemberUsers"},
      {R"({"Redirects":[7]})", "JsonRedirect"},
      {R"([])", "array into field JsonDB"},
      {R"({"Users":[)", "parse error"},
  };
  for (const auto& tc : cases) {
    WriteFile(path, tc.text);
    auto j = LoadJsonDB(c_, root_, "s1");
    ASSERT_FALSE(j) << tc.text;
    EXPECT_NE(j.error().Text().find(tc.error_part), std::string::npos) << j.error().Text();
    EXPECT_EQ(ReadFile(path), tc.text);
  }
  // A value null where a list or text belongs is no error.
  WriteFile(path, R"({"Users":[null,{"Email":null,"AlternateEmails":[null]}],"Groups":null})");
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->DB().Users->size(), 2u);
  EXPECT_EQ((*j->DB().Users)[1].AlternateEmails, Strs{""});
}

TEST_F(LoadTest, UnusablePlacesAreErrorsOfLoadAndSave) {
  // The file's place is a directory.
  Serve("s1", Dir("d"));
  fs::create_directories(Dir("d") + "/jsonUserDB_s1.gob");
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().Text().find("jsonUserDB_s1.gob is a directory"), std::string::npos);
  // The directory lies below a regular file: the creation cannot make it.
  WriteFile(Dir("file"), "x");
  // The directory of s2 would have to lie inside the regular file "file", so creation reports an
  // error and that file is untouched.
  Serve("s2", Dir("file/sub"));
  EXPECT_TRUE(CreateJsonDB(c_, root_, "s2"));
  EXPECT_FALSE(LoadJsonDB(c_, root_, "s2"));
  EXPECT_EQ(ReadFile(Dir("file")), "x");
  // A save into a directory that became unwritable reports it and leaves the file.
  Create("s3", Dir("ro"));
  auto k = LoadJsonDB(c_, root_, "s3");
  ASSERT_TRUE(k) << k.error().Text();
  // emplace creates the unset Users list before the push.
  k->MutableDB().Users.emplace().push_back(User("u", "x@y.test", ""));
  // Path is pointed at places where no file can be written: one below a regular file, one that is
  // a directory. Each save must fail.
  k->Path = Dir("file/sub/jsonUserDB_s3.gob");
  EXPECT_TRUE(k->SaveDB(c_));
  k->Path = Dir("d/jsonUserDB_s1.gob");
  EXPECT_TRUE(k->SaveDB(c_));
  EXPECT_TRUE(fs::is_directory(Dir("d/jsonUserDB_s1.gob")));
}

// Both texts below have the same length and are written within the same second, yet the second
// load must still see the new one.
TEST_F(LoadTest, LoadsSeeChangesOnDiskAndSaves) {
  Create("s1", Dir("d"));
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j);
  // Same size, same second: a hand edit in place is still seen.
  WriteFile(j->Path, R"({"Users":[{"Email":"a@x.test"}]})");
  auto a = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(a && a->UserByEmail("a@x.test"));
  WriteFile(j->Path, R"({"Users":[{"Email":"b@x.test"}]})");
  auto b = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->UserByEmail("b@x.test"));
  EXPECT_FALSE(b->UserByEmail("a@x.test"));
  // A change made in memory is seen by its own lookups at once, by others after the save.
  b->MutableDB().Users->push_back(User("u", "c@x.test", ""));
  EXPECT_TRUE(b->UserByEmail("C@x.test"));
  EXPECT_FALSE(LoadJsonDB(c_, root_, "s1")->UserByEmail("c@x.test"));
  ASSERT_FALSE(b->SaveDB(c_));
  EXPECT_TRUE(LoadJsonDB(c_, root_, "s1")->UserByEmail("c@x.test"));
}

// Two threads each run 25 load-for-update, add, save cycles. Fifty users at the end show that no
// update was lost. An ASSERT inside the lambda returns only from that lambda.
TEST_F(LoadTest, UpdatesOfOneSourceNeverInterleave) {
  Create("s1", Dir("d"));
  constexpr int kPerThread = 25;
  auto add = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto j = LoadJsonDBForUpdate(c_, root_, "s1");
      ASSERT_TRUE(j) << j.error().Text();
      auto& users = j->MutableDB().Users;
      if (!users) users.emplace();
      users->push_back(User("u", std::to_string(t) + "-" + std::to_string(i) + "@x.test", ""));
      ASSERT_FALSE(j->SaveDB(c_));
    }
  };
  std::thread t1(add, 1), t2(add, 2);
  t1.join();
  t2.join();
  auto j = LoadJsonDB(c_, root_, "s1");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->DB().Users->size(), 2u * kPerThread);
}

// DBPath drops ".", repeated slashes and "x/.." and keeps a bare name for an empty directory;
// JoinPath leaves a relative directory relative.
TEST(PathTest, JoinCleansAndKeepsABareName) {
  EXPECT_EQ(DBPath("", "s1"), "jsonUserDB_s1.gob");
  EXPECT_EQ(DBPath("/srv/./db//", "s1"), "/srv/db/jsonUserDB_s1.gob");
  EXPECT_EQ(DBPath("/srv/x/../db", "s1"), "/srv/db/jsonUserDB_s1.gob");
  EXPECT_EQ(JoinPath("rel", "s1.gob"), "rel/s1.gob");
}

// --- lookups, logins, aliases and groups over one database ---------------------------

JsonUser User(std::string uid, std::string email, std::string password, Strs alts) {
  JsonUser u;
  u.Uid = std::move(uid);
  u.Email = std::move(email);
  // An empty password stays empty rather than being digested, so such a user can never log in.
  u.Password = password.empty() ? "" : PasswordDigest(password);
  u.AlternateEmails = std::move(alts);
  return u;
}

JsonGroup Group(std::string gid, std::string name, std::string email, Strs users,
                Strs groups = {}) {
  JsonGroup g;
  g.Gid = std::move(gid);
  g.Name = std::move(name);
  g.Email = std::move(email);
  g.MemberGroups = std::move(groups);
  g.MemberUsers = std::move(users);
  return g;
}

// Each test runs on the indexed database of a loaded file and on a changed copy, whose
// lookups scan.
class DBTest : public ::testing::TestWithParam<bool> {
 protected:
  LoadedJson Make(JsonDB db) {
    LoadedJson j = LoadedJson::FromDB(std::move(db));
    j.Params.MasterUsersGroup = "Masters";
    // Parameter true turns the database into a changed copy, so the same test checks the scanning
    // lookups as well.
    if (GetParam()) j.MutableDB();
    return j;
  }
};

// Built to hit edge cases: u1's address has a leading space, while u4's is the trimmed form; u5's
// address is blank; g1 lists an unknown uid; g2 lists an unknown gid; g4 and g5 hold each other;
// g6 has no members.
JsonDB Sample() {
  JsonDB db;
  db.Users = std::vector<JsonUser>{
      User("u1", " Bob@Example.test", "bob-pw", {"robert@example.test"}),
      User("u2", "ÄNNE@example.test", "anne-pw"),
      User("u3", "boss@example.test", "boss-pw"),
      User("u4", "bob@example.test", "second-bob"),
      User("u5", "  ", "x"),
  };
  (*db.Users)[1].Quota = 7;
  db.Groups = std::vector<JsonGroup>{
      Group("g1", "Staff", "staff@example.test", {"u1", "u2", "u5", "nobody"}),
      Group("g2", "All", "all@example.test", {"u3"}, {"g1", "missing"}),
      Group("g3", "Masters", "masters@example.test", {}, {"g2"}),
      Group("g4", "LoopA", "loopa@example.test", {"u1"}, {"g5"}),
      Group("g5", "LoopB", "loopb@example.test", {"u2"}, {"g4"}),
      Group("g6", "Empty", "empty@example.test", {}),
  };
  db.Redirects = std::vector<JsonRedirect>{
      {.Rid = "r1",
       .Email = "info@example.test",
       .Destinations = Strs{"STAFF@example.test", "Outside@Elsewhere.test"},
       .Name = "Info"},
  };
  return db;
}

// With two users offering the same key, the earlier one wins, whether found through the index or
// by scanning.
TEST_P(DBTest, LookupsMatchFirstInFileOrder) {
  LoadedJson j = Make(Sample());
  struct Case {
    std::string arg;
    std::string uid;  // empty: none
  } by_email[] = {
      {"bob@example.test", "u4"},  // the stored " Bob@..." of u1 is not trimmed
      {"  BOB@EXAMPLE.TEST\t", "u4"}, {"änne@example.test", "u2"},
      {"Änne@Example.Test", "u2"},    {"robert@example.test", ""},
  };
  for (const auto& tc : by_email) {
    const JsonUser* u = j.UserByEmail(tc.arg);
    EXPECT_EQ(u ? u->Uid : "", tc.uid) << tc.arg;
  }
  EXPECT_EQ(j.UserByAlternate(" Robert@example.test ")->Uid, "u1");
  EXPECT_EQ(j.UserByUid("u2")->Email, "ÄNNE@example.test");
  // Uids, gids and rids are compared exactly, so changing their case misses.
  EXPECT_EQ(j.UserByUid("U2"), nullptr);
  EXPECT_EQ(j.UserIdxByUid("u3"), 2);
  EXPECT_EQ(j.UserIdxByUid("zz"), -1);
  EXPECT_EQ(j.GroupByName("staff")->Gid, "g1");
  EXPECT_EQ(j.GroupByEmail("ALL@example.test")->Gid, "g2");
  EXPECT_EQ(j.GroupIdxByGid("g3"), 2);
  EXPECT_EQ(j.GroupByGid("G3"), nullptr);
  EXPECT_EQ(j.RedirectByEmail("Info@Example.Test")->Rid, "r1");
  EXPECT_EQ(j.RedirectIdxByRid("r1"), 0);
  EXPECT_EQ(j.RedirectByRid("r2"), nullptr);
  EXPECT_EQ(j.NormalizeEmail("änne@EXAMPLE.test"), "ÄNNE@example.test");
  EXPECT_EQ(j.NormalizeEmail("robert@example.test"), "");
  EXPECT_EQ(j.UserQuotaMB("änne@example.test"), 7);
  EXPECT_EQ(j.UserQuotaMB("none@example.test"), -1);
}

// The password is never trimmed or folded, though the username is.
TEST_P(DBTest, Logins) {
  JsonDB db = Sample();
  db.Users->push_back(User("u6", "upper@example.test", "pw"));
  // Upper-cases the stored hex digest, which then never matches the lower-case one computed.
  for (char& ch : db.Users->back().Password) ch = static_cast<char>(std::toupper(ch));
  db.Users->push_back(User("u7", "empty@example.test", ""));
  LoadedJson j = Make(std::move(db));
  struct Case {
    std::string user, password;
    bool master, ok;
  } cases[] = {
      {"ÄNNE@example.test", "anne-pw", false, true},
      {" änne@example.test ", "anne-pw", false, true},
      {"änne@example.test", "anne-pw ", false, false},
      {"änne@example.test", "ANNE-PW", false, false},
      {"robert@example.test", "bob-pw", false, false},  // alternates do not log in
      {"nobody@example.test", "", false, false},
      {"upper@example.test", "pw", false, false},  // a stored upper-case digest
      {"empty@example.test", "", false, false},
      // Masters holds All, which holds u3 and Staff (u1, u2).
      {"boss@example.test", "boss-pw", true, true},
      {"änne@example.test", "anne-pw", true, true},
      {"bob@example.test", "second-bob", true, false},
      {"boss@example.test", "wrong", true, false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(j.CheckAuth(tc.user, tc.password, tc.master), tc.ok)
        << tc.user << " " << tc.password << " " << tc.master;
  // With no master group named, no master login succeeds.
  j.Params.MasterUsersGroup = "";
  EXPECT_FALSE(j.CheckAuth("boss@example.test", "boss-pw", true));
}

TEST_P(DBTest, GroupMembershipAndTheGroupsOfAUser) {
  LoadedJson j = Make(Sample());
  EXPECT_TRUE(j.IsMemeberOfGroup("u2", "masters"));
  EXPECT_TRUE(j.IsMemeberOfGroup("u3", "All"));
  EXPECT_FALSE(j.IsMemeberOfGroup("u3", "Staff"));
  EXPECT_FALSE(j.IsMemeberOfGroup("u2", "No such group"));
  EXPECT_TRUE(j.IsMemeberOfGroup("u2", "LoopA"));
  // u3 is in neither group of the loop, so the walk must end and return false.
  EXPECT_FALSE(j.IsMemeberOfGroup("u3", "LoopA"));  // the loop ends
  // Direct groups in file order, each followed depth first by those that hold it.
  EXPECT_EQ(j.UserGroups(" änne@example.test"),
            (Strs{"Staff", "All", "Masters", "LoopB", "LoopA"}));
  EXPECT_EQ(j.UserGroups("boss@example.test"), (Strs{"All", "Masters"}));
  EXPECT_EQ(j.UserGroups("robert@example.test"), Strs{});
}

// The results are sorted because only the set of addresses is checked, not its order.
TEST_P(DBTest, AliasExpansion) {
  LoadedJson j = Make(Sample());
  auto sorted = [&](std::string_view alias) {
    Strs v = j.ExpandAlias(alias);
    std::sort(v.begin(), v.end());
    return v;
  };
  // Redirect: the group's members (u5's blank address and the unknown uid give nothing)
  // and the foreign address as written.
  EXPECT_EQ(sorted("info@example.test"),
            (Strs{"Bob@Example.test", "Outside@Elsewhere.test", "ÄNNE@example.test"}));
  EXPECT_EQ(sorted("ALL@example.test"),
            (Strs{"Bob@Example.test", "boss@example.test", "ÄNNE@example.test"}));
  EXPECT_EQ(sorted("loopa@example.test"), (Strs{"Bob@Example.test", "ÄNNE@example.test"}));
  EXPECT_EQ(sorted("loopb@example.test"), (Strs{"Bob@Example.test", "ÄNNE@example.test"}));
  // An alternate gives the user's stored primary address untrimmed, leading space included.
  EXPECT_EQ(sorted("robert@example.test"), Strs{" Bob@Example.test"});
  // A primary address is no alias, so it expands to nothing.
  EXPECT_EQ(sorted("boss@example.test"), Strs{});
  EXPECT_EQ(sorted("empty@example.test"), Strs{});
  EXPECT_EQ(sorted("unknown@example.test"), Strs{});
}

// Runs each DBTest with false (indexed) and true (changed copy).
INSTANTIATE_TEST_SUITE_P(IndexedAndChanged, DBTest, ::testing::Bool());

// The expected value is the standard published SHA-512 test value for "abc".
TEST(DigestTest, IsLowerHexSha512) {
  EXPECT_EQ(PasswordDigest("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::udb
