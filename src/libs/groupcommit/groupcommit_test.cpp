#include "libs/groupcommit/groupcommit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using commerr::Error;
using groupcommit::Group;

struct Write {
  int value = 0;
  bool bad = false;  // its own statement fails
};

// A fake store: a commit applies the values of its members, in one step.
struct FakeStore {
  std::mutex mu;
  std::vector<int> committed;
  std::atomic<int> commits{0};
  std::atomic<int> inside{0};  // commits running at once
  std::atomic<bool> overlapped{false};

  Group<Write>::Commit Commit(Error fail_all = {}) {
    return [this, fail_all](std::vector<Group<Write>::Member>& batch, auto&) -> Error {
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++commits;
      std::this_thread::yield();
      for (auto& m : batch) {
        if (m.item->bad) {
          m.err = commerr::New("bad member");
          continue;
        }
        if (!fail_all) {
          std::lock_guard lk(mu);
          committed.push_back(m.item->value);
        }
      }
      --inside;
      return fail_all;
    };
  }
};

TEST(GroupCommitTest, EachMemberGetsItsOwnAnswer) {
  struct Case {
    const char* name;
    bool bad;
    Error fail_all;
    bool ok;
  };
  const Error down = commerr::New("log sync failed");
  for (const Case& tc : {Case{"good", false, {}, true}, Case{"bad member", true, {}, false},
                         Case{"failed commit", false, down, false}}) {
    SCOPED_TRACE(tc.name);
    Group<Write> g;
    FakeStore s;
    Write w{1, tc.bad};
    Error err = g.Join(w, s.Commit(tc.fail_all));
    EXPECT_EQ(static_cast<bool>(err), !tc.ok);
    if (tc.fail_all) {
      EXPECT_TRUE(commerr::Is(err, tc.fail_all));
    }
  }
}

// Writers queued behind a commit share the next one; a bad member fails only itself.
TEST(GroupCommitTest, ManyWritersShareCommitsAndABadOneFailsAlone) {
  Group<Write> g;
  FakeStore s;
  constexpr int kWriters = 64;
  std::vector<Write> writes(kWriters);
  std::vector<Error> answers(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    writes[i] = {i, i % 7 == 3};
    threads.emplace_back([&, i] { answers[i] = g.Join(writes[i], s.Commit()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(s.overlapped);
  EXPECT_LE(s.commits.load(), kWriters);
  std::vector<int> want;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(static_cast<bool>(answers[i]), writes[i].bad) << i;
    if (!writes[i].bad) want.push_back(i);
  }
  std::sort(s.committed.begin(), s.committed.end());
  EXPECT_EQ(s.committed, want);
}

// A leader that throws answers the writers it took and lets the next writer lead: none of
// them waits for ever.
TEST(GroupCommitTest, AThrowingLeaderFailsItsBatchAndFreesTheGroup) {
  Group<Write> g;
  FakeStore s;
  std::atomic<bool> first{true};
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> entered{0};
  // The first commit waits at the gate until the others are queued, then throws.
  auto throwing = [&](std::vector<Group<Write>::Member>& batch, auto& leader) -> Error {
    if (first.exchange(false)) {
      ++entered;
      std::lock_guard wait(gate);
      throw std::runtime_error("leader broke");
    }
    return s.Commit()(batch, leader);
  };
  Write lead{0};
  bool thrown = false;
  std::thread leader([&] {
    try {
      (void)g.Join(lead, throwing);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  while (entered.load() == 0) std::this_thread::yield();
  constexpr int kLate = 8;
  std::vector<Write> late(kLate);
  std::vector<Error> answers(kLate);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLate; ++i) {
    late[i] = {i + 1};
    threads.emplace_back([&, i] { answers[i] = g.Join(late[i], throwing); });
  }
  while (!g.Busy()) std::this_thread::yield();
  hold.unlock();
  leader.join();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(thrown);
  EXPECT_FALSE(g.Busy());
  for (int i = 0; i < kLate; ++i) EXPECT_FALSE(answers[i]) << i;  // committed by a later leader
  // And the group still commits.
  Write after{100};
  EXPECT_FALSE(g.Join(after, s.Commit()));
}

// The writers a throwing leader took get ErrLeaderFailed; the leader gets the throw.
TEST(GroupCommitTest, MembersOfAThrowingCommitAreFailed) {
  Group<Write> g([](const std::vector<Group<Write>::Member>& batch, const Write&) {
    return batch.size() < 2;  // bounded: the third member waits for a later commit
  });
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> commits{0};
  std::vector<size_t> sizes;
  // The first commit holds until the others are queued; the second takes two and throws.
  auto commit = [&](std::vector<Group<Write>::Member>& batch, auto&) -> Error {
    sizes.push_back(batch.size());
    const int n = commits.fetch_add(1);
    if (n == 0) std::lock_guard wait(gate);
    if (n == 1) throw std::runtime_error("leader broke");
    return {};
  };
  Write first{0};
  std::thread t0([&] { EXPECT_FALSE(g.Join(first, commit)); });
  while (commits.load() == 0) std::this_thread::yield();
  std::vector<Write> writes(3);
  std::vector<Error> answers(3);
  std::atomic<int> threw{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      try {
        answers[i] = g.Join(writes[i], commit);
      } catch (const std::runtime_error&) {
        ++threw;
        answers[i] = groupcommit::ErrLeaderFailed;
      }
    });
  while (g.Waiting() < 3) std::this_thread::yield();
  hold.unlock();
  t0.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(threw.load(), 1);
  int failed = 0;
  for (const Error& e : answers) failed += commerr::Is(e, groupcommit::ErrLeaderFailed);
  EXPECT_EQ(failed, 2);  // the thrower and the member it took; the third committed later
  for (size_t n : sizes) EXPECT_LE(n, 2u);
  EXPECT_FALSE(g.Busy());
}

// A member no commit takes before its deadline leaves the queue without waiting further.
TEST(GroupCommitTest, AMemberNotTakenByItsDeadlineLeaves) {
  Group<Write> g;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> commits{0};
  auto commit = [&](std::vector<Group<Write>::Member>&, auto&) -> Error {
    if (commits.fetch_add(1) == 0) std::lock_guard wait(gate);
    return {};
  };
  Write a{1};
  std::thread ta([&] { EXPECT_FALSE(g.Join(a, commit)); });
  while (commits.load() == 0) std::this_thread::yield();
  Write late{2};
  EXPECT_TRUE(commerr::Is(g.Join(late, commit, {}, std::chrono::steady_clock::now()),
                          groupcommit::ErrNotTaken));
  EXPECT_EQ(g.Waiting(), 0u);
  hold.unlock();
  ta.join();
  EXPECT_EQ(commits.load(), 1);
}

}  // namespace
