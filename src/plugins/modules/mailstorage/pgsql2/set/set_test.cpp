#include "plugins/modules/mailstorage/pgsql2/set/set.h"

#include <gtest/gtest.h>

#include "libs/ctx/context.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::set {
namespace {

struct SetCase {
  const char* set;
  uint64_t highest;
  bool uid;
  const char* want;
};

TEST(ConditionGenerator, SetsBecomeConditions) {
  const SetCase cases[] = {
      {"2,4:6,*", 10, false, "((m.num in (2, 10)) or ((m.num >= 4) and (m.num <= 6)))"},
      {"1:*", 100, true, "(((m.id >= 1) and (m.id <= 100)))"},
      // "*" of a UID set is the highest UID present; a larger UID is dropped.
      {"*", 100, true, "((m.id in (100)))"},
      {"101,150", 100, true, "()"},
      // Reversed ranges read upwards; the high end is clipped, the low end never.
      {"5:3", 10, false, "(((m.num >= 3) and (m.num <= 5)))"},
      {"3:99", 10, false, "(((m.num >= 3) and (m.num <= 10)))"},
      {"20:30", 10, false, "(((m.num >= 20) and (m.num <= 10)))"},
      {"*:4", 10, false, "(((m.num >= 4) and (m.num <= 10)))"},
      // 0 stays and matches nothing; 11 of 10 goes; duplicates are kept.
      {"0,11", 10, false, "((m.num in (0)))"},
      {"1,1", 10, false, "((m.num in (1, 1)))"},
      // Letters, empty elements, a letter at a range end, two colons: skipped.
      {"a,5", 10, false, "((m.num in (5)))"},
      {"1::3,5", 10, false, "((m.num in (5)))"},
      {",,5,", 10, false, "((m.num in (5)))"},
      {"x:3,2:y", 10, false, "()"},
      {"+5,-1, 5", 10, false, "()"},
      {"18446744073709551616", 10, false, "()"},
      {"", 10, false, "()"},
      // An empty folder accepts nothing.
      {"1:*", 0, false, "()"},
      {"*", 0, true, "()"},
  };
  for (const auto& k : cases) {
    auto g = NewConditionGenerator(ctx::Background(), k.set, k.highest, k.uid);
    std::string got = g.Condition();
    EXPECT_EQ(got, k.want) << k.set;
    // Every condition but "()" passes the grammar check done before a statement is made.
    if (got != kEmptyCondition) { EXPECT_FALSE(sql::CheckCondList(got)) << k.set; }
  }
}

TEST(ConditionGenerator, LongUidSetStaysOneCheckedCondition) {
  std::string set;
  for (int i = 1; i <= 2000; i += 2) set += std::to_string(i) + (i % 10 == 1 ? ":" : ",");
  set += "4001";
  auto g = NewConditionGenerator(ctx::Background(), set, 5000, true);
  std::string cond = g.Condition();
  EXPECT_GT(set.size(), 4000u);
  EXPECT_NE(cond, kEmptyCondition);
  EXPECT_FALSE(sql::CheckCondList(cond));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::set
