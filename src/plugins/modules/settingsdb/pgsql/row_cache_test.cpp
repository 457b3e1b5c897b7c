// The rows a node keeps: what one read fetched answers the next, and every write, from
// this node, another one or by hand, reaches every node's next read.
#include <gtest/gtest.h>

#include "plugins/modules/settingsdb/pgsql/test_util.h"

namespace plugins::modules::settingsdb::pgsql {
namespace {

using namespace std::chrono_literals;

class PgCacheTest : public PgPluginTest {
 protected:
  Timing Fast() {
    Timing t = DefaultTiming();
    t.relisten_after = 10ms;
    return t;
  }
  // The row changed behind the nodes' backs: no notice goes out.
  void SetUnnoticed(const std::string& key, const std::string& value) {
    Query("alter table settings disable trigger settings_changed");
    Query("update settings set str_value = array[$2] where name = $1", {key, value});
    Query("alter table settings enable trigger settings_changed");
  }
};

TEST_F(PgCacheTest, KeptRowsAnswerReadsAndEveryWriteReachesTheNextRead) {
  auto reader = OpenPlugin(Fast());
  auto other = OpenPlugin(Fast());
  ASSERT_TRUE(Eventually([&] { return reader->Caching(); }));
  using Write = std::function<void(const std::string& key)>;
  struct Case {
    const char* name;
    Write write;
    bool seen_at_once;  // a write of the reading node itself needs no notice
  };
  const std::vector<Case> cases = {
      {"this node", [&](const std::string& k) { ASSERT_FALSE(reader->SetString(c_, k, "new")); },
       true},
      {"this node deletes", [&](const std::string& k) { ASSERT_FALSE(reader->Del(c_, k)); }, true},
      {"another node", [&](const std::string& k) { ASSERT_FALSE(other->SetString(c_, k, "new")); },
       false},
      {"another node appends",
       [&](const std::string& k) { ASSERT_FALSE(other->StrListAppend(c_, k, "more")); }, false},
      {"by hand",
       [&](const std::string& k) {
         Query("update settings set str_value = '{new}' where name = $1", {k});
       },
       false},
      {"by hand, renamed away",
       [&](const std::string& k) {
         Query("update settings set name = name || '.old' where name = $1", {k});
       },
       false},
      {"by hand, every row", [&](const std::string&) { Query("truncate settings"); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = std::string("k.") + tc.name;
    ASSERT_FALSE(other->SetString(c_, key, "old"));
    // Kept once the notice of that write has come in: a change that sends no notice is
    // then not seen.
    ASSERT_TRUE(Eventually([&] {
      SetUnnoticed(key, "old");
      if (*reader->GetString(c_, key) != "old") return false;
      SetUnnoticed(key, "unnoticed");
      return *reader->GetString(c_, key) == "old";
    }));
    EXPECT_TRUE(reader->StrListContains(c_, key, "old"));
    tc.write(key);
    auto now = [&] {
      auto v = reader->GetStringList(c_, key);
      return v ? *v : std::vector<std::string>{"err"};
    };
    std::vector<std::string> want;
    if (auto v = other->GetStringList(c_, key)) want = *v;
    EXPECT_NE(want, std::vector<std::string>{"old"});
    if (tc.seen_at_once)
      EXPECT_EQ(now(), want);
    else
      EXPECT_TRUE(Eventually([&] { return now() == want; }));
    EXPECT_EQ(reader->StrListContains(c_, key, "old"), false);
  }
  EXPECT_FALSE(reader->Close(c_));
  EXPECT_FALSE(other->Close(c_));
}

TEST_F(PgCacheTest, LostListeningReadsTheTableUntilItListensAgain) {
  std::atomic<int> losses{0};
  Timing t = Fast();
  t.on_cache_change = [&](bool listening) { losses += listening ? 0 : 1; };
  auto p = OpenPlugin(t);
  ASSERT_TRUE(Eventually([&] { return p->Caching(); }));
  ASSERT_FALSE(p->SetString(c_, "k", "v1"));
  ASSERT_EQ(*p->GetString(c_, "k"), "v1");
  auto listener = [&] {
    return Query("select pid from pg_stat_activity where datname = $1 and query like 'listen %'",
                 {db_->name()});
  };
  ASSERT_TRUE(Eventually([&] { return !listener().empty(); }));
  std::string first = listener();
  Query("select pg_terminate_backend($1::int)", {first});
  ASSERT_TRUE(Eventually([&] { return losses > 0; }));
  // Listening again or not yet, no row kept before the loss answers a read.
  SetUnnoticed("k", "v2");
  EXPECT_EQ(*p->GetString(c_, "k"), "v2");
  // It listens again on a connection of its own, and rows are kept again.
  ASSERT_TRUE(Eventually([&] { return p->Caching() && !listener().empty(); }));
  EXPECT_NE(listener(), first);
  ASSERT_EQ(*p->GetString(c_, "k"), "v2");
  SetUnnoticed("k", "v3");
  EXPECT_EQ(*p->GetString(c_, "k"), "v2");
  EXPECT_FALSE(p->Close(c_));
}

TEST_F(PgCacheTest, NodesOpeningAtOnceMakeTheNoticesOnce) {
  std::vector<std::shared_ptr<PgsqlSettingsDb>> nodes(6);
  {
    std::vector<std::jthread> threads;
    for (auto& n : nodes) threads.emplace_back([&] { n = OpenPlugin(Fast()); });
  }
  for (auto& n : nodes) EXPECT_TRUE(Eventually([&] { return n->Caching(); }));
  EXPECT_EQ(Query("select tgname from pg_trigger where tgrelid = 'settings'::regclass and not "
                  "tgisinternal order by tgname"),
            "settings_changed;settings_truncated");
  for (auto& n : nodes) EXPECT_FALSE(n->Close(c_));
}

}  // namespace
}  // namespace plugins::modules::settingsdb::pgsql
