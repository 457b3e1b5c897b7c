/*
 * Checks that folder names round-trip both ways, with '&' written as "&-", and that bad input
 * decodes to the empty text.
 */
#include "libs/helpers/imap_utf7.h"

#include <gtest/gtest.h>

namespace helpers {
namespace {

TEST(Imap4Utf7, BothWays) {
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"A & B", "A &- B"},
      {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
      {"Ä", "&AMQ-"},
      {"a😀b", "a&2D3eAA-b"},
      {"INBOX/Отправленные", "INBOX/&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToImap4Utf7(c.plain), c.encoded);
    EXPECT_EQ(FromImap4Utf7(c.encoded), c.plain);
  }
  // An invalid UTF-8 byte still encodes to a non-empty text.
  EXPECT_EQ(ToImap4Utf7("\xff"), "&,,0-");
}

TEST(Imap4Utf7, FailureIsTheEmptyText) {
  for (const char* bad : {"", "&AMQ-&AMQ-", "&AEE-", "&AMQ", "&AMQ=-", "\xd0\x92"})
    EXPECT_EQ(FromImap4Utf7(bad), "") << bad;
}

}  // namespace
}  // namespace helpers
