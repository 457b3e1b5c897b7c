/*
 * Tests the shared page frame through the page fixture: the main page's buttons, the parameter
 * helpers, escaping of stored names, failed writes reported as errors, and concurrent posts on one
 * source all being kept. Actions are posted by name through the fixture, and the rendered page is
 * read with path queries.
 */
#include <thread>

#include "plugins/modules/userdb/jsonfile/web/page_funcs.h"
#include "plugins/modules/userdb/jsonfile/web/pages_fixture.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {
namespace {

using FramePagesTest = PagesTest;

// Each of the three main buttons must carry the full frame, so every hidden field appears three
// times, in page order.
TEST_F(FramePagesTest, MainLinksPostTheirOwnPageWithTheSource) {
  Shown s = Page("main");
  EXPECT_EQ(s.page.Title, "Управление локальной базой пользователей и групп JSON");
  EXPECT_FALSE(s.page.BackAction);
  EXPECT_TRUE(s.page.Controls.empty());
  EXPECT_EQ(s.All("//li/form/input[@type='submit']/@value"),
            (Strs{"Пользователи", "Группы", "Перенаправления"}));
  EXPECT_EQ(s.All("//form/input[@name='sub_action']/@value"),
            (Strs{"user_list", "group_list", "redirect_list"}));
  EXPECT_EQ(s.All("//form/input[@name='action']/@value"), (Strs(3, "userdb_ctl")));
  EXPECT_EQ(s.All("//form/input[@name='SourceID']/@value"), (Strs(3, "s1")));
  EXPECT_EQ(s.All("//form/input[@name='PluginName']/@value"), (Strs(3, "jsonFileUserDB")));
  EXPECT_EQ(s.All("//form/@action"), (Strs(3, "/ctl")));
  // Every page action of the table answers a page for a fresh source.
  for (const auto& [name, fn] : Actions()) {
    // Some actions are skipped: those whose name starts with "edit", contains "member" or
    // "to_group", or is one of the listed update and password actions. Post here sends only the
    // frame, with no object id or fields.
    if (name.find("edit") == 0 || name == "reset_user_password" || name == "update_user" ||
        name == "update_group" || name == "update_redirect" || name == "save_new_password" ||
        name.find("member") != std::string_view::npos ||
        name.find("to_group") != std::string_view::npos)
      continue;
    EXPECT_TRUE(Post(std::string(name))) << name;
  }
}

TEST_F(FramePagesTest, ParameterHelpers) {
  Params m{{"k", ""}};
  // A present empty value beats the default, while a missing key takes it.
  EXPECT_EQ(MapItemDefault("k", "d", m), "");
  EXPECT_EQ(MapItemDefault("x", "d", m), "d");
  EXPECT_EQ(MapItemDefaultEmpty("x", m), "");
  EXPECT_EQ(CleanList(""), Strs{});
  // Splitting is on '\n'; spaces inside an entry are removed, and the "\t" line becomes empty and
  // is dropped.
  EXPECT_EQ(CleanList(" a b \r\n\t\n c"), (Strs{"ab", "c"}));
}

// Stored names are text on the page, never markup.
TEST_F(FramePagesTest, NamesAreEscaped) {
  // The display name holds markup, an ampersand and both kinds of quote, and the list must show
  // each one as an entity.
  WriteFile(R"({"Users":[{"Uid":"u1","Email":"a@x","DisplayName":"<b>x</b>&\"'"}]})");
  std::string html = plaztk::elements::Render(Page("user_list").page.Block, 0);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;&amp;&#34;&#39;"), std::string::npos);
}

// A save that fails is the request's error, not the list as if saved.
TEST_F(FramePagesTest, FailedSaveIsAnError) {
  // A regular file named "plain" puts the save path below through a file rather than a directory,
  // so every write fails.
  std::ofstream(env_.dir() + "/plain") << "x";
  auto j = udb::LoadedJson::FromDB(commerr::Must(structs::DecodeJsonDB(SampleFile())));
  j.ID = "s1";
  j.PluginName = "jsonFileUserDB";
  j.Path = env_.dir() + "/plain/jsonUserDB_s1.gob";
  Params p{{"displayName", "N"}, {"email", "n@x"}, {"password", "p"}, {"passVerify", "p"}};
  // Both a create and a delete must return an error when the write fails.
  EXPECT_FALSE(Actions().at("save_new_user")(c_, j, p));
  Params del{{"gid", "g1"}};
  EXPECT_FALSE(Actions().at("delete_group")(c_, j, del));
  Params refused{{"groupName", ""}};
  // An empty group name is refused before any write, so the refusal page comes back even with the
  // broken path.
  EXPECT_TRUE(Actions().at("save_new_group")(c_, j, refused));
}

// Each request holds the source from its load to its save, so overlapping changes of one
// source all land.
TEST_F(FramePagesTest, OverlappingChangesAllLand) {
  // Four threads post ten changes each: even i saves a redirect and odd i saves a group, and every
  // post carries the fields for both.
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        auto r = Post(i % 2 ? "save_new_group" : "save_new_redirect", {{"groupName", "g" + n},
                                                                       {"name", "r" + n},
                                                                       {"email", n + "@x"},
                                                                       {"destinationEmails", "d"}});
        EXPECT_TRUE(r);
      }
    });
  for (auto& th : threads) th.join();
  auto db = FileDB();
  // Each of the 40 posts adds one object, so a lost write would make the sum fall short of 40.
  EXPECT_EQ(db.Groups->size() + db.Redirects->size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
