// Lifetimes on a clock the test moves by hand.
#include "plugins/modules/userdb/ldap/cache/cache.h"

#include <gtest/gtest.h>

namespace plugins::modules::userdb::ldap::cache {
namespace {

using std::chrono::seconds;

TEST(LdapCacheTest, EntriesLiveTheirLifetimeAndExpiredOnesAreDropped) {
  TimePoint now{};
  Cache<int64_t> c([&] { return now; });
  c.Set("a", 1, seconds(10));
  now += seconds(9);
  EXPECT_EQ(c.Get("a"), 1);  // read just before the end: the lifetime is not prolonged
  now += seconds(1);
  EXPECT_EQ(c.Get("a"), std::nullopt);

  // Stored again, the key lives from the new store; its first lifetime does not remove it.
  c.Set("b", 1, seconds(10));
  now += seconds(5);
  c.Set("b", 2, seconds(10));
  now += seconds(6);
  EXPECT_EQ(c.Get("b"), 2);

  // Entries never looked up again are dropped once their time has passed.
  for (int i = 0; i < 1000; ++i) c.Set("k" + std::to_string(i), i, seconds(10));
  EXPECT_EQ(c.Len(), 1001u);
  now += seconds(10);
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::cache
