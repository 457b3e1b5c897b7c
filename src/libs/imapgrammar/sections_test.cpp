/*
 * Checks SectionReply on whole messages held in strings: each item text is parsed as a fetch item
 * and answered from a string reader. A table pairs items with the head the reply should echo and
 * the content its literal should carry. It covers part numbers that step into attached messages,
 * HEADER, TEXT, MIME and HEADER.FIELDS after a part, partial ranges, and parts that are not there.
 * A second test stacks attached messages a hundred deep to check that a long path is followed only
 * so far.
 */
#include "libs/imapgrammar/sections.h"

#include <gtest/gtest.h>

#include "libs/rawmessage/streams.h"

namespace imapgrammar {
namespace {

// Forwarded mail: a note, a forwarded multipart message (with parameters on its type) and
// a forwarded single-part one (its type in capitals).
const std::string kForwarded =
    "From: Ann <ann@example.test>\r\n"
    "Subject: Fwd: plans\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "See below.\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822; name=\"plans.eml\"\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "From: Carl <carl@example.test>\r\n"
    "Subject: plans\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Meet at noon.\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>Meet at noon.</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: Message/RFC822\r\n"
    "\r\n"
    "Subject: note\r\n"
    "\r\n"
    "Just a note.\r\n"
    "--outer--\r\n";

// A message that is itself only an attached message, not multipart.
const std::string kWrapped =
    "Subject: wrapper\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inside\r\n"
    "\r\n"
    "Inner body.\r\n";

// Only the first parsed item is answered. A text that does not parse fails the test and gives an
// empty reply, which then fails its comparison too.
std::string Reply(const std::string& msg, const std::string& item) {
  auto items = ParseFetchItems(item);
  EXPECT_TRUE(items) << item;
  if (!items) return {};
  return SectionReply(ctx::Background(), items->front(), rawmessage::NewStringReader(msg));
}

TEST(Sections, PartNumbersEnterAttachedMessages) {
  // The header of the message forwarded as part 2, with its closing blank line, as 2.HEADER should
  // answer it.
  const std::string kInnerHeader =
      "From: Carl <carl@example.test>\r\nSubject: plans\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n";
  // The body of that message ends at --inner-- with no CRLF, because the CRLF before the outer
  // boundary belongs to that boundary.
  const std::string kInnerText =
      "--inner\r\nContent-Type: text/plain\r\n\r\nMeet at noon.\r\n--inner\r\n"
      "Content-Type: text/html\r\n\r\n<p>Meet at noon.</p>\r\n--inner--";
  // Each reply is the head, a blank and the content as a literal.
  struct Case {
    const std::string& msg;
    const char* item;
    // The head the reply should echo: header names upper-cased and a partial range shown as its
    // origin only, so <3.4> becomes <3>.
    const char* head;
    // Empty for a part that is not there, answered as {0}; HEADER of such a part answers with the
    // empty line instead.
    std::string content;
  } cases[] = {
      {kForwarded, "BODY[2.HEADER]", "BODY[2.HEADER]", kInnerHeader},
      {kForwarded, "BODY[2.TEXT]", "BODY[2.TEXT]", kInnerText},
      {kForwarded, "BODY[2.MIME]", "BODY[2.MIME]",
       "Content-Type: message/rfc822; name=\"plans.eml\"\r\n"
       "Content-Disposition: attachment\r\n\r\n"},
      {kForwarded, "BODY[2]", "BODY[2]", kInnerHeader + kInnerText},
      {kForwarded, "BODY[2.1]", "BODY[2.1]", "Meet at noon."},
      {kForwarded, "BODY[2.2]", "BODY[2.2]", "<p>Meet at noon.</p>"},
      {kForwarded, "BODY[2.2]<3.4>", "BODY[2.2]<3>", "Meet"},
      {kForwarded, "BODY[2.1.MIME]", "BODY[2.1.MIME]", "Content-Type: text/plain\r\n\r\n"},
      {kForwarded, "BODY[2.HEADER.FIELDS (subject)]", "BODY[2.HEADER.FIELDS (SUBJECT)]",
       "Subject: plans\r\n\r\n"},
      {kForwarded, "BODY[2.HEADER.FIELDS.NOT (From Content-Type)]",
       "BODY[2.HEADER.FIELDS.NOT (FROM CONTENT-TYPE)]", "Subject: plans\r\n\r\n"},
      {kForwarded, "BODY[2.HEADER.FIELDS (X-None)]", "BODY[2.HEADER.FIELDS (X-NONE)]", "\r\n"},
      {kForwarded, "BODY[2.3]", "BODY[2.3]", ""},
      {kForwarded, "BODY[2.1.1]", "BODY[2.1.1]", ""},
      // A forwarded message that is not multipart has its body as its part 1.
      {kForwarded, "BODY[3.HEADER]", "BODY[3.HEADER]", "Subject: note\r\n\r\n"},
      {kForwarded, "BODY[3.1]", "BODY[3.1]", "Just a note."},
      {kForwarded, "BODY[3.TEXT]", "BODY[3.TEXT]", "Just a note."},
      {kForwarded, "BODY[3.2]", "BODY[3.2]", ""},
      // A part that is no message has no parts and answers HEADER with its own.
      {kForwarded, "BODY[1.1]", "BODY[1.1]", ""},
      {kForwarded, "BODY[1.HEADER]", "BODY[1.HEADER]", "Content-Type: text/plain\r\n\r\n"},
      {kForwarded, "BODY[4]", "BODY[4]", ""},
      {kForwarded, "BODY[4.HEADER]", "BODY[4.HEADER]", "\r\n"},
      {kForwarded, "BODY[HEADER.FIELDS (SUBJECT)]", "BODY[HEADER.FIELDS (SUBJECT)]",
       "Subject: Fwd: plans\r\n\r\n"},
      // The message's only part is the attached message.
      {kWrapped, "BODY[1]", "BODY[1]", "Subject: inside\r\n\r\nInner body.\r\n"},
      {kWrapped, "BODY[1.HEADER]", "BODY[1.HEADER]", "Subject: inside\r\n\r\n"},
      {kWrapped, "BODY[1.1]", "BODY[1.1]", "Inner body.\r\n"},
      {kWrapped, "BODY[1.TEXT]", "BODY[1.TEXT]", "Inner body.\r\n"},
      {kWrapped, "BODY[1.MIME]", "BODY[1.MIME]",
       "Subject: wrapper\r\nContent-Type: message/rfc822\r\n\r\n"},
      {kWrapped, "BODY[TEXT]", "BODY[TEXT]", "Subject: inside\r\n\r\nInner body.\r\n"},
      {kWrapped, "BODY[2]", "BODY[2]", ""},
  };
  // Builds the full reply. For BODY[2.2]<3.4> the part is <p>Meet at noon.</p>, bytes 3 to 6 are
  // Meet, and the reply is BODY[2.2]<3> {4}, a CRLF, then Meet.
  for (const auto& tc : cases) {
    std::string want =
        std::string(tc.head) + " {" + std::to_string(tc.content.size()) + "}\r\n" + tc.content;
    EXPECT_EQ(Reply(tc.msg, tc.item), want) << tc.item;
  }
}

TEST(Sections, DeepPathsEndAtTheNestingBound) {
  // Messages attached inside each other deeper than a path is followed.
  std::string msg = "Subject: last\r\n\r\nend\r\n";
  // Each pass adds a 32-byte header holding only Content-Type: message/rfc822, giving 100
  // attached-message layers around the last message.
  for (int i = 0; i < 100; ++i) msg = "Content-Type: message/rfc822\r\n\r\n" + msg;
  std::string path = "1";
  // Eleven part numbers: each 1 on a message that is not multipart names its body, which is the
  // next attached message.
  for (int i = 0; i < 10; ++i) path += ".1";
  // The MIME header reached there is one of the wrappers: Content-Type: message/rfc822 plus the
  // blank line, 32 bytes.
  EXPECT_EQ(Reply(msg, "BODY[" + path + ".MIME]"),
            "BODY[" + path + ".MIME] {32}\r\nContent-Type: message/rfc822\r\n\r\n");
  // With 81 numbers the expected reply is the empty literal, as for a part that is not there, not
  // an error.
  for (int i = 0; i < 70; ++i) path += ".1";
  EXPECT_EQ(Reply(msg, "BODY[" + path + "]"), "BODY[" + path + "] {0}\r\n");
}

}  // namespace
}  // namespace imapgrammar
