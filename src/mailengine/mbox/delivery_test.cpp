// Quotas, delivery into folders, calendar mail and the user's rules over the in-memory
// storage.
#include <gtest/gtest.h>

#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/mbox/testing/mem_storage.h"

namespace mailengine::mbox {
namespace {

using namespace osteltypes;
using testing::EngineEnv;
using testing::MemStorage;

class DeliveryTest : public testing::MemEngineTest {
 protected:
  // Open runs in the constructor, so each test starts with m_ open over the in-memory box.
  DeliveryTest() { Open(); }
  // Clears the global sink so that a lambda capturing a test's locals is not called after the test
  // ends.
  ~DeliveryTest() override { SetIcsSink(nullptr); }
  // Builds an item with a fixed remote sender and an empty queue id, so delivery records no marks.
  DeliveryItem Item(std::string rcpt, std::string body) {
    DeliveryItem item;
    item.Rcpt = std::move(rcpt);
    item.Sender = "alice@remote.test";
    item.Body = std::move(body);
    return item;
  }
};

TEST_F(DeliveryTest, QuotaAndThresholdInKiB) {
  constexpr int64_t MiB = 1024 * 1024;
  // Usage in KiB is compared with the quota, where 10 means 10240 KiB. The 9215 KiB case gives
  // 89.99, truncated to 89; 9216 KiB gives exactly 90, the threshold.
  struct Case {
    const char* name;
    int64_t user_mb;     // negative: the user database sets none
    int64_t default_mb;  // the storage's default
    int64_t own_bytes;   // in the user's folders
    int64_t shared_bytes;
    bool exceeded;
    int64_t percent;
    bool reached;  // threshold 90
  } cases[] = {
      {"one byte under", 10, 0, 10 * MiB - 1, 0, false, 99, true},
      {"exactly full", 10, 0, 10 * MiB, 0, true, 100, true},
      {"89 percent", 10, 0, 9215 * 1024, 0, false, 89, false},
      {"90 percent", 10, 0, 9216 * 1024, 0, false, 90, true},
      {"storage default", -1, 10, 10 * MiB, 0, true, 100, true},
      {"no limit", -1, 0, 10 * MiB, 0, false, 0, false},
      {"shared folders do not count", 10, 0, 9215 * 1024, 5 * MiB, false, 89, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The user is registered again each round, so the quota follows the case.
    e_.User("bob@example.test", tc.user_mb);
    st_->default_quota = tc.default_mb;
    // Every folder is emptied so that earlier cases add nothing to the usage.
    box_->inbox->Clear();
    box_->folders.clear();
    box_->order.clear();
    // Half in INBOX, the rest in a folder, so every folder is summed.
    box_->Put("INBOX", std::string(tc.own_bytes / 2, 'x'));
    box_->Put("Work", std::string(tc.own_bytes - tc.own_bytes / 2, 'x'));
    if (tc.shared_bytes) {
      box_->Put("Shared.team", std::string(tc.shared_bytes, 'x'));
      // Marked as shared, the folder's 5 MiB leave the 89 percent result unchanged.
      box_->folders["Shared.team"]->shared = true;
    }
    auto exceeded = m_->IsQuotaExceeded(c_);
    ASSERT_TRUE(exceeded);
    EXPECT_EQ(*exceeded, tc.exceeded);
    auto level = m_->IsQuotaThresholdReached(c_);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->percent, tc.percent);
    EXPECT_EQ(level->reached, tc.reached);
    EXPECT_EQ(level->exceeded, tc.exceeded);
  }
  // A usage failure comes out of IsQuotaExceeded with its original text.
  box_->fail["GetUsage"] = commerr::New("disk gone");
  e_.User("bob@example.test", 10);
  EXPECT_EQ(commerr::UnTrace(m_->IsQuotaExceeded(c_).error()).Text(), "disk gone");
  EXPECT_EQ(box_->open_objects, 1);  // only the INBOX object stays open
}

TEST_F(DeliveryTest, StoresIntoTargetAndCopiesWithFlags) {
  DeliveryState state;
  state.CopyToDir = {"Lists.x", "inbox.Work"};
  state.AddFlags = {"\\Seen"};
  // The state names no destination, yet INBOX receives the message, as the loop below checks.
  ASSERT_FALSE(m_->Deliver(c_, Item("bob@example.test", "Subject: hi\r\n\r\nbody\r\n"), state));
  // "inbox.Work" was normalised, so its copy is found under "INBOX.Work".
  for (const char* f : {"INBOX", "Lists.x", "INBOX.Work"}) {
    auto data = box_->Find(f);
    ASSERT_NE(data, nullptr) << f;
    ASSERT_EQ(data->Msgs().size(), 1u) << f;
    EXPECT_EQ(data->Msgs()[0].bytes, "Subject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(data->Msgs()[0].flags, (std::set<std::string>{"\\Seen"}));
  }
  // Every folder opened for the delivery was released again.
  EXPECT_EQ(box_->open_objects, 1);

  // Not stored at all.
  state.Store = false;
  ASSERT_FALSE(m_->Deliver(c_, Item("bob@example.test", "x"), state));
  // INBOX still holds its one message: nothing was written.
  EXPECT_EQ(box_->inbox->Msgs().size(), 1u);

  // A rule target that is no valid name never reaches the storage.
  DeliveryState bad;
  // Rejected by the name check, with no folder written.
  bad.DestDir = "../x";
  EXPECT_TRUE(
      commerr::Is(m_->Deliver(c_, Item("bob@example.test", "x"), bad), ErrImapMailboxInvalidName));
  // The first failure stops the walk: copies written before it stay.
  box_->fail["AddMsg"] = commerr::New("disk full");
  EXPECT_EQ(
      commerr::UnTrace(m_->Deliver(c_, Item("bob@example.test", "x"), DeliveryState{})).Text(),
      "disk full");
  EXPECT_EQ(box_->inbox->Msgs().size(), 1u);
}

TEST_F(DeliveryTest, CalendarMailGoesToTheCalendarsOnly) {
  std::vector<std::string> got;
  // Records domain, sender and decoded calendar text for each call.
  SetIcsSink([&](const Context&, const std::string& domain, const std::string& sender,
                 const std::string& ics) -> Error {
    got.push_back(domain + "|" + sender + "|" + ics);
    return {};
  });
  const std::string invite =
      "From: alice@remote.test\r\n"
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b1\r\nContent-Type: text/calendar; method=REPLY\r\n"
      "Content-Disposition: attachment; filename=\"invite.ICS\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n"
      "QkVHSU46VkNBTEVOREFS\r\n"
      "--b1--\r\n";
  // The recipient counts as a calendar sender, so nothing is stored in any folder.
  Error err = m_->Deliver(c_, Item("calendars@example.test", invite), DeliveryState{});
  ASSERT_FALSE(err) << commerr::UnTrace(err).Text();
  // The base64 part arrives decoded, and the domain is taken from the recipient.
  EXPECT_EQ(got, (std::vector<std::string>{"example.test|alice@remote.test|BEGIN:VCALENDAR"}));
  // A lone calendar part is no attachment: dropped without effect.
  const std::string lone =
      "Content-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  ASSERT_FALSE(m_->Deliver(c_, Item("calendars@example.test", lone), DeliveryState{}));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(box_->inbox->Msgs().empty());
  // Mail that cannot be read is settled too: a retry would read it no better.
  for (const std::string& broken : {
           std::string("\x01\x02 not a header\r\n\r\nbody\r\n"),
           std::string("Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
                       "--b1\r\nContent-Type: text/calendar\r\n"
                       "Content-Disposition: attachment; filename=x.ics\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n@@@@ not base64 ~~~~\r\n"),
       }) {
    Error err = m_->Deliver(c_, Item("calendars@example.test", broken), DeliveryState{});
    EXPECT_FALSE(err) << commerr::UnTrace(err).Text();
  }
  // Neither broken mail reached the sink.
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(DeliveryTest, OldRuleFormsAreConvertedOnce) {
  RuleStruct old;
  old.Name = "lists";
  // An older condition form that names the header explicitly.
  old.Condition = std::make_shared<RuleConditionStruct>(
      RuleConditionStruct{"and", {{"header", "From", "contains", "list@"}}});
  old.Action = std::make_shared<RuleActionStruct>(RuleActionStruct{{{"move", "Lists"}}});
  box_->rules = {old};

  auto rules = m_->GetParsedRules(c_);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  // After migration the condition uses the short "from" form.
  EXPECT_EQ((*rules)[0].Condition->Conditions[0],
            (std::vector<std::string>{"from", "contains", "list@"}));
  EXPECT_EQ(box_->rules_saved, 1);
  // The stored rules are now in the new form, so the second read saves nothing.
  ASSERT_TRUE(m_->GetParsedRules(c_));
  EXPECT_EQ(box_->rules_saved, 1);
}

}  // namespace
}  // namespace mailengine::mbox
