// The folder and iterator interfaces carry what an IMAP session needs: a session that keeps
// its own sequence numbers over the UIDs while another session expunges.
#include "libs/osteltypes/imap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/osteltypes/testing/memory_folder.h"

namespace osteltypes {
namespace {

using ctx::Context;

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
