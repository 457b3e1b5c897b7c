#include "mailengine/queue/headers.h"

#include <gtest/gtest.h>

namespace mailengine::queue {
namespace {

TEST(QueueHeaders, SmartHostValues) {
  struct Case {
    std::vector<std::string> values;
    std::optional<osteltypes::SmartHost> want;
  };
  using SH = osteltypes::SmartHost;
  std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"", "relay.test"}, std::nullopt},  // only the first value counts
      {{"relay.test"}, SH{"relay.test", 0, "", ""}},
      {{"relay.test:587"}, SH{"relay.test", 587, "", ""}},
      {{"u:p@relay.test:587", "other.test"}, SH{"relay.test", 587, "u", "p"}},
      {{"u@relay.test:25"}, SH{"relay.test", 25, "", ""}},
      {{"relay.test:smtp"}, SH{"relay.test", 0, "", ""}},
      // A user name cannot hold "@": the host is what follows the last one.
      {{"u:p@x@relay.test"}, SH{"relay.test", 0, "u", "p@x"}},
  };
  for (const auto& tc : cases) {
    auto got = TryGetSmartHost(tc.values);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << testing::PrintToString(tc.values);
    if (!got) continue;
    EXPECT_EQ(got->Host, tc.want->Host);
    EXPECT_EQ(got->Port, tc.want->Port);
    EXPECT_EQ(got->User, tc.want->User);
    EXPECT_EQ(got->Pass, tc.want->Pass);
  }
}

TEST(QueueHeaders, ModerationField) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      // Ordinary message: the empty field goes, nothing else changes.
      {"X-Ostel-Moderated-Msg-Sender: \r\nSubject: Hi\r\nFrom: a@x.test",
       "Subject: Hi\r\nFrom: a@x.test"},
      // Held: the tag for the moderator; a second field from the client is ignored and dropped.
      {"X-Ostel-Moderated-Msg-Sender: 7\r\nSubject: Hi\r\nX-Ostel-Moderated-Msg-Sender: boss@x.test",
       "Subject: Hi [OSTEL-MODERATION-ID: 7]"},
      {"X-Ostel-Moderated-Msg-Sender: 7\r\nFrom: a@x.test",
       "From: a@x.test\r\nSubject: [OSTEL-MODERATION-ID: 7]"},
      // Released: tag cut, From is the held sender.
      {"X-Ostel-Moderated-Msg-Sender: held@x.test\r\nFrom: mod@x.test\r\n"
       "Subject: Hi [OSTEL-MODERATION-ID: 42]",
       "From: held@x.test\r\nSubject: Hi"},
      // The cut is case-exact, the From is replaced all the same.
      {"X-Ostel-Moderated-Msg-Sender: held@x.test\r\nFrom: mod@x.test\r\n"
       "Subject: Hi [ostel-moderation-id: 42]",
       "From: held@x.test\r\nSubject: Hi [ostel-moderation-id: 42]"},
      // A release without a Subject keeps its From.
      {"X-Ostel-Moderated-Msg-Sender: held@x.test\r\nFrom: mod@x.test", "From: mod@x.test"},
  };
  for (const auto& tc : cases) EXPECT_EQ(TransformModeratedMsgHeaders(tc.in), tc.want) << tc.in;
}

TEST(QueueHeaders, MessageIdAndReplyMarker) {
  EXPECT_EQ(HeaderMessageId("Subject: a\r\nmessage-ID: <AbC.1@Host.Test>"), "abc.1@host.test");
  EXPECT_EQ(HeaderMessageId("Message-Id: ({<x@y>})\r\nMessage-Id: <z@y>"), "x@y");
  EXPECT_EQ(HeaderMessageId("Subject: a"), std::nullopt);

  auto [marked, body] = CheckAndDeleteReplyHeader("X-Ostel-Reply-Msg: true\r\nSubject: a\r\n\r\nb");
  EXPECT_TRUE(marked);
  EXPECT_EQ(body, "Subject: a\r\n\r\nb");
  std::string other = "X-Ostel-Reply-Msg: yes\r\nSubject: a\r\n\r\nX-Ostel-Reply-Msg: true\r\n";
  auto [marked2, body2] = CheckAndDeleteReplyHeader(other);
  EXPECT_FALSE(marked2);
  EXPECT_EQ(body2, other);

  EXPECT_EQ(Split("\r\n\r\nbody").header, "");
  EXPECT_EQ(Split("A: b\r\n\r\nbody").rest, "\r\n\r\nbody");
}

}  // namespace
}  // namespace mailengine::queue
