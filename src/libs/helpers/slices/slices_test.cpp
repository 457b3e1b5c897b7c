/*
 * Unit tests for the slice helpers and for UniqueSlice, each feeding small inputs and checking the
 * output order, which callbacks ran and where iteration stopped. The error-returning helpers are
 * checked both on a failing callback and on one that always succeeds. The GoMap tests watch
 * concurrency from inside the callbacks, with a mutex-guarded counter or a condition variable. The
 * UniqueSlice test chains calls on one object, so each expectation depends on the state left by
 * the calls before it.
 */
#include "libs/helpers/slices/slices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/helpers/slices/unique_slice.h"

namespace {

using helpers::slices::Difference;
using helpers::slices::Filter;
using helpers::slices::GoMap;
using helpers::slices::Intersect;
using helpers::slices::Map;
using helpers::slices::TryEach;
using helpers::slices::TryMap;
using Strings = std::vector<std::string>;

// Map passes the index with each value and keeps input order. An empty input gives an empty result
// without calling the callback. LowerMapFunc lowers non-ASCII letters too, and turns an invalid
// byte into the UTF-8 bytes of U+FFFD.
TEST(Map, PassesIndexAndKeepsOrder) {
  auto out = Map(std::vector<int>{5, 6, 7},
                 [](size_t i, int v) { return std::to_string(i) + ":" + std::to_string(v); });
  EXPECT_EQ(out, (Strings{"0:5", "1:6", "2:7"}));
  int calls = 0;
  auto empty = Map(std::vector<int>{}, [&](size_t, int v) {
    ++calls;
    return v;
  });
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Map(Strings{"ABC", "Ünïcode ΣΑΣ", "İx"}, helpers::slices::LowerMapFunc),
            (Strings{"abc", "ünïcode σασ", "ix"}));
  EXPECT_EQ(helpers::slices::LowerMapFunc(0, "A\xff"), "a\xEF\xBF\xBD");
}

// The failure at index 2 stops TryMap after three calls, so only the results for indices 0 and 1
// come back with the error. A run with no failure returns every value and a falsy error.
TEST(TryMap, StopsAtTheFirstFailure) {
  const auto boom = commerr::New("boom");
  std::vector<int> in = {1, 2, 3, 4, 5};
  int calls = 0;
  auto [vals, err] = TryMap(in, [&](size_t i, int v) -> commerr::Result<int> {
    ++calls;
    if (i == 2) return commerr::Unexpected(boom);
    return v * 10;
  });
  EXPECT_EQ(vals, (std::vector<int>{10, 20}));
  EXPECT_EQ(err, boom);  // unchanged, not traced
  EXPECT_EQ(calls, 3);
  auto [all, none] = TryMap(in, [](size_t, int v) -> commerr::Result<int> { return v; });
  EXPECT_EQ(all, in);
  EXPECT_FALSE(none);
}

// The callback also gets the index, so 1 survives through i == 0 even though it is odd.
TEST(Filter, KeepsWhatTheCallbackAccepts) {
  EXPECT_EQ(
      Filter(std::vector<int>{1, 2, 3, 4}, [](size_t i, int v) { return v % 2 == 0 || i == 0; }),
      (std::vector<int>{1, 2, 4}));
}

// A default-constructed Error is falsy and means success; the first truthy one ends the walk, so
// index 2 is never visited.
TEST(TryEach, StopsAtTheFirstError) {
  const auto boom = commerr::New("boom");
  std::vector<size_t> seen;
  auto err = TryEach(Strings{"a", "b", "c"}, [&](size_t i, const std::string&) {
    seen.push_back(i);
    return i == 1 ? boom : commerr::Error();
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
  EXPECT_FALSE(TryEach(Strings{"a"}, [](size_t, const std::string&) { return commerr::Error(); }));
}

// Intersect keeps each element of the first list found in any later list, duplicates included;
// Difference keeps those found in none. With no other lists, Intersect is empty and Difference
// returns the first list whole.
TEST(SetOperations, Table) {
  const Strings abac = {"a", "b", "a", "c"};
  EXPECT_EQ(Intersect(abac, Strings{"a"}, Strings{"c"}), (Strings{"a", "a", "c"}));
  EXPECT_EQ(Difference(abac, Strings{"a"}, Strings{"c"}), (Strings{"b"}));
  EXPECT_EQ(Intersect(abac), Strings{});
  EXPECT_EQ(Difference(abac), abac);
  EXPECT_EQ(Intersect(abac, Strings{"x"}), Strings{});
  EXPECT_EQ(Difference(Strings{}, abac), Strings{});
}

// The sleep varies with i % 3 (0, 200 or 400 µs), so calls finish out of order, yet each result
// must land at its own index. The peak of concurrent calls, tracked under the mutex, must not
// exceed the limit of 2.
TEST(GoMap, BoundsTheParallelCallsAndKeepsOrder) {
  std::mutex mu;
  int running = 0, peak = 0;
  std::vector<int> in(40);
  for (int i = 0; i < 40; ++i) in[i] = i;
  auto out = GoMap(in, 2, [&](size_t i, int v) {
    {
      std::lock_guard lk(mu);
      peak = std::max(peak, ++running);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
    {
      std::lock_guard lk(mu);
      --running;
    }
    return v * v;
  });
  EXPECT_LE(peak, 2);
  ASSERT_EQ(out.size(), in.size());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], i * i);
}

TEST(GoMap, UnboundedRunsEveryCallbackAtOnce) {
  // Each callback waits for all the others; this only finishes if none is held back.
  const int n = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<int> in(n, 1);
  // A limit of 0 lets all 16 callbacks run together. notify_all on each arrival wakes the waiters
  // to recheck the count.
  auto out = GoMap(in, 0, [&](size_t i, int) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [&] { return arrived == n; });
    return int(i);
  });
  ASSERT_EQ(out.size(), size_t(n));
  EXPECT_EQ(out.back(), n - 1);
  // An empty input returns empty even with a limit.
  EXPECT_TRUE(GoMap(std::vector<int>{}, 4, [](size_t, int v) { return v; }).empty());
}

// An exception thrown in a worker reaches the caller of GoMap with its own type.
TEST(GoMap, AThrowingCallbackIsRethrownInTheCaller) {
  std::vector<int> in(10, 0);
  EXPECT_THROW(GoMap(in, 3,
                     [](size_t i, int) -> int {
                       if (i == 4) throw std::runtime_error("bad");
                       return 0;
                     }),
               std::runtime_error);
}

// After x, y, x: the order is first-addition order, x has count 2 and y has 1, so with the default
// rating (the count) SortDesc puts x first and SortAsc puts y first.
TEST(UniqueSlice, CountsRatesAndSorts) {
  auto u = helpers::slices::NewUniqSlice();
  u.Add("x").Add("y").Add("x");
  EXPECT_EQ(u.Get(), (Strings{"x", "y"}));
  EXPECT_EQ(u.Freq("x"), 2);
  EXPECT_EQ(u.Freq("nope"), 0);
  EXPECT_TRUE(u.Contains("y"));
  EXPECT_EQ(u.SortDesc().Get().front(), "x");
  EXPECT_EQ(u.SortAsc().Get().front(), "y");

  // Removing an unknown text leaves the order SortAsc made, y then x.
  u.Remove("nope");
  EXPECT_EQ(u.Get(), (Strings{"y", "x"}));

  // A new rating function applies to existing counts only after RenewRating.
  u.SetRateFunc([](int64_t f) { return -f; });
  // The ratings are still 2 and 1 here; RenewRating turns them into -2 and -1, which puts y first.
  EXPECT_EQ(u.SortDesc().Get().front(), "x");
  EXPECT_EQ(u.RenewRating().SortDesc().Get().front(), "y");
  // z gets its rating from the new function on each Add, ending at -3; removing y leaves x then z.
  u.Extend({"z", "z", "z"}).Remove("y");
  EXPECT_EQ(u.Get(), (Strings{"x", "z"}));
  EXPECT_FALSE(u.Contains("y"));
  EXPECT_EQ(u.Freq("z"), 3);
  EXPECT_EQ(u.SortAsc().Get().front(), "z");  // rating -3
}

}  // namespace
