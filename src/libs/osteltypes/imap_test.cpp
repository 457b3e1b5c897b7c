// The folder and iterator interfaces carry what an IMAP session needs: the engine's calling
// order for a FETCH (ask once, loop Next/Val, always Close), and a session that keeps its
// own sequence numbers over the UIDs while another session expunges.
#include "libs/osteltypes/imap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/osteltypes/testing/memory_folder.h"

namespace osteltypes {
namespace {

using commerr::Error;
using commerr::Result;
using ctx::Context;

class FakeFetch final : public ImapFetchIter {
 public:
  explicit FakeFetch(std::vector<ImapNumText> items) : items_(std::move(items)) {}
  Error Close(const Context&) override {
    ++closed;
    return {};
  }
  bool Next(const Context&) override { return ++pos_ < static_cast<int>(items_.size()); }
  Result<ImapNumText> Val(const Context&) override {
    if (items_[pos_].num == 0) return commerr::Err(commerr::New("broken message"));
    return items_[pos_];
  }
  int closed = 0;

 private:
  std::vector<ImapNumText> items_;
  int pos_ = -1;
};

// The engine's FETCH loop: the iterator is closed also after a failed Val.
std::vector<std::string> Fetch(ImapFetchIter& it, const Context& c) {
  std::vector<std::string> lines;
  while (it.Next(c)) {
    auto v = it.Val(c);
    if (!v) break;
    lines.push_back("* " + std::to_string(v->num) + " FETCH (" + v->text + ")");
  }
  (void)it.Close(c);
  return lines;
}

TEST(ImapInterfaces, FetchLoopClosesTheIterator) {
  Context c;
  FakeFetch ok({{1, 11, "FLAGS (\\Seen)"}, {2, 12, "FLAGS ()"}});
  EXPECT_EQ(Fetch(ok, c),
            (std::vector<std::string>{"* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS ())"}));
  EXPECT_EQ(ok.closed, 1);

  FakeFetch broken({{1, 11, "A"}, {0, 0, ""}, {3, 13, "C"}});
  EXPECT_EQ(Fetch(broken, c), (std::vector<std::string>{"* 1 FETCH (A)"}));
  EXPECT_EQ(broken.closed, 1);
}

// A session's own numbering: its view of the UIDs, changed only when it tells its client.
struct View {
  std::vector<uint64_t> uids;
  uint64_t Num(uint64_t uid) const {
    auto it = std::lower_bound(uids.begin(), uids.end(), uid);
    return it != uids.end() && *it == uid ? uint64_t(it - uids.begin()) + 1 : 0;
  }
  // The client's sequence set (single numbers here) as a UID set.
  ImapMsgSet ToUids(const std::vector<uint64_t>& nums) const {
    ImapMsgSet s{"", true};
    for (uint64_t n : nums) s.text += (s.text.empty() ? "" : ",") + std::to_string(uids[n - 1]);
    return s;
  }
};

TEST(ImapInterfaces, SessionKeepsItsNumbersWhileAnotherExpunges) {
  Context c;
  auto box = std::make_shared<testing::MemoryMailbox>();
  for (int i = 0; i < 4; ++i) box->Add({"\\Seen"});
  testing::MemoryFolder a(box), b(box);
  View view{*a.GetUids(c)};
  ASSERT_EQ(view.uids, (std::vector<uint64_t>{1, 2, 3, 4}));

  // The other session deletes and expunges its messages 2 and 3.
  auto st = b.GetStoreIter(c, {"2:3", false}, "+", "\\Deleted", false, true);
  ASSERT_TRUE(st.value) << st.err.Text();
  while (st.value->Next(c)) ASSERT_TRUE(st.value->Val(c));
  auto gone = b.ExpungeReturnNums(c);
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 2u);
  EXPECT_EQ((*gone)[0].num, 2u);  // "* 2 EXPUNGE" twice, for UIDs 2 and 3
  EXPECT_EQ((*gone)[1].num, 2u);
  EXPECT_EQ((*gone)[0].uid, 2u);
  EXPECT_EQ((*gone)[1].uid, 3u);

  // The first session still numbers by its view: FETCH 4 is UID 4, which the storage now
  // numbers 2; FETCH 3 names an expunged message and yields nothing.
  auto f = a.GetFetchIter(c, view.ToUids({3, 4}), "FLAGS", false);
  ASSERT_TRUE(f.value) << f.err.Text();
  std::vector<std::string> lines;
  while (f.value->Next(c)) {
    auto v = f.value->Val(c);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->num, 2u);
    lines.push_back("* " + std::to_string(view.Num(v->uid)) + " FETCH (" + v->text + ")");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"* 4 FETCH (FLAGS (\\Seen))"});

  // At its next NOOP it tells its client about the removed UIDs and a new message.
  uint64_t fresh = box->Add();
  auto now = a.GetUids(c);
  ASSERT_TRUE(now);
  std::vector<uint64_t> expunged;
  for (size_t i = view.uids.size(); i-- > 0;)
    if (!std::binary_search(now->begin(), now->end(), view.uids[i])) expunged.push_back(i + 1);
  EXPECT_EQ(expunged, (std::vector<uint64_t>{3, 2}));
  view.uids = *now;
  EXPECT_EQ(view.uids, (std::vector<uint64_t>{1, 4, fresh}));
  auto unseen = a.GetFirstUnseenNum(c);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(view.Num(unseen->uid), 3u);

  auto s = a.GetSearchIter(c, "UNSEEN", false);
  ASSERT_TRUE(s.value);
  std::vector<uint64_t> hits;
  while (s.value->Next(c))
    if (auto v = s.value->Val(c); v && v->num) hits.push_back(view.Num(v->uid));
  EXPECT_EQ(hits, std::vector<uint64_t>{3});
}

}  // namespace
}  // namespace osteltypes
