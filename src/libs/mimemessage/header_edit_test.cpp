/*
 * Checks the header edits against one block that mixes a folded Received field, a two-line
 * Subject, an upper-case SUBJECT, a "Subject :" line with a blank before the colon and an
 * X-Subject line. Each case shows which lines count as fields of a name and which are left alone.
 */
#include "libs/mimemessage/header_edit.h"

#include <gtest/gtest.h>

namespace mimemessage {
namespace {

// The blank before the colon and the X- prefix make the last two lines fields of other names, so
// Subject edits never touch them.
const char kBlock[] =
    "Received: from a\r\n"
    "\tby b\r\n"
    "Subject: first part\r\n"
    "  second part  \r\n"
    "To: x@example.test\r\n"
    "SUBJECT: again\r\n"
    "Subject : spaced\r\n"
    "X-Subject: other";

TEST(DelKeyFromHeader, Cases) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Subject",
       "Received: from a\r\n\tby b\r\nTo: x@example.test\r\nSubject : spaced\r\nX-Subject: other"},
      {"received",
       "Subject: first part\r\n  second part  \r\nTo: x@example.test\r\nSUBJECT: again\r\n"
       "Subject : spaced\r\nX-Subject: other"},
      {"X-Missing", kBlock},
  };
  // "Subject" drops both true Subject fields and the indented line under the first. "received"
  // drops Received with its tab-led line. An absent name returns the block unchanged.
  for (const auto& c : cases) EXPECT_EQ(DelKeyFromHeader(kBlock, c.name), c.want) << c.name;
}

// n counts only true Subject fields: 1 is the two-line field, 2 is "SUBJECT: again", 3 is past the
// count, and 0 and -1 pick none, so those three come back whole.
TEST(ReplaceKeyInHeader, Cases) {
  struct {
    int n;
    const char* value;
    const char* want;
  } cases[] = {
      {1, "new",
       "Received: from a\r\n\tby b\r\nSubject: new\r\nTo: x@example.test\r\nSUBJECT: again\r\n"
       "Subject : spaced\r\nX-Subject: other"},
      {2, "=?utf-8?q?x?=",
       "Received: from a\r\n\tby b\r\nSubject: first part\r\n  second part  \r\n"
       "To: x@example.test\r\nSubject: =?utf-8?q?x?=\r\nSubject : spaced\r\nX-Subject: other"},
      {3, "none", kBlock},
      {0, "none", kBlock},
      {-1, "none", kBlock},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceKeyInHeader(kBlock, "Subject", c.n, c.value), c.want);
}

TEST(ReplaceKeyInHeader, ValueCannotStartAField) {
  // The bare CRLF before "Bcc:" gets a space after it, so Bcc stays inside Subject. Lone CR and LF
  // become spaces in the next check.
  EXPECT_EQ(ReplaceKeyInHeader("Subject: a\r\nTo: b", "Subject", 1, "x\r\nBcc: evil@example.test"),
            "Subject: x\r\n Bcc: evil@example.test\r\nTo: b");
  EXPECT_EQ(ReplaceKeyInHeader("Subject: a", "Subject", 1, "x\ny\rz"), "Subject: x y z");
  // A proper fold is kept as the caller made it.
  EXPECT_EQ(ReplaceKeyInHeader("Subject: a", "Subject", 1, "long\r\n\tvalue"),
            "Subject: long\r\n\tvalue");
}

TEST(GetKeyFromHeader, Cases) {
  // Each continuation is appended after an LF, with leading blanks kept and trailing ones cut: "
  // second part  " becomes "  second part".
  EXPECT_EQ(GetKeyFromHeader(kBlock, "subject"),
            (std::vector<std::string>{"first part\n  second part", "again"}));
  EXPECT_EQ(GetKeyFromHeader(kBlock, "Received"), (std::vector<std::string>{"from a\n\tby b"}));
  EXPECT_TRUE(GetKeyFromHeader(kBlock, "Cc").empty());
  // A field with only blanks after its colon still gives one value, the empty string.
  EXPECT_EQ(GetKeyFromHeader("A:   \r\nB: 1", "a"), (std::vector<std::string>{""}));
}

TEST(AddMessageIDifNotExists, Cases) {
  EXPECT_EQ(AddMessageIDifNotExists("From: a\r\nTo: b", "id@host"),
            "From: a\r\nTo: b\r\nMessage-ID: <id@host>");
  EXPECT_EQ(AddMessageIDifNotExists("From: a\r\nmessage-id: <x@y>", "id@host"),
            "From: a\r\nmessage-id: <x@y>");
  EXPECT_EQ(AddMessageIDifNotExists("Message-Id:<x@y>", "id"), "Message-Id:<x@y>");
  // X-Message-ID is a field of another name, so a Message-ID is still appended.
  EXPECT_EQ(AddMessageIDifNotExists("X-Message-ID: <x@y>", "id"),
            "X-Message-ID: <x@y>\r\nMessage-ID: <id>");
  EXPECT_EQ(AddMessageIDifNotExists("", "id"), "Message-ID: <id>");
}

}  // namespace
}  // namespace mimemessage
