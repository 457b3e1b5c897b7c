// FETCH and SEARCH evaluation over real Maildir folders with a few fixture messages.
#include <gtest/gtest.h>

#include "libs/imapgrammar/search_criteria.h"
#include "plugins/modules/mailstorage/maildir/test_env.h"

namespace plugins::modules::mailstorage::maildir::testing {
namespace {

// A single-part message with bare LF line ends (its body is 12 bytes, 14 with CRLF).
const std::string kPlain =
    "Date: Tue, 01 Feb 1994 23:30:00 -0500\n"
    "Subject: Hello \"you\"\n"
    "From: Ann Example <ann@example.test>\n"
    "To: bob@example.test\n"
    "Message-ID: <m1@example.test>\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "line one\nX\n";

// multipart/mixed: a text part and an attachment; the subject is an encoded word.
const std::string kMixed =
    "Date: Wed, 02 Feb 1994 10:00:00 +0000\r\n"
    "Subject: =?utf-8?B?R1JFRVRJTkdT?=\r\n"
    "From: carl@example.test\r\n"
    "Content-Type: multipart/mixed; boundary=B\r\n"
    "\r\n"
    "--B\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hi\r\n"
    "--B\r\n"
    "Content-Type: application/pdf; name=F\r\n"
    "Content-Disposition: attachment; filename=F\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "bmVlZGxl\r\n"
    "--B--\r\n";

// The error's own text, without its trace.
std::string First(const commerr::Error& e) {
  // Keeps the error's text up to its first " \n", where the trace begins; a text without one is
  // kept whole, since find gives npos and substr then takes everything.
  std::string t = e.Text();
  return t.substr(0, t.find(" \n"));
}

// Each test runs on an inbox of three messages, numbered 1, 2 and 3 in append order; the tests
// expect their UIDs to match (UID 1,3 finds 1 and 3).
class EvalTest : public MaildirTest {
 protected:
  void SetUp() override {
    MaildirTest::SetUp();
    inbox = Inbox();
    ASSERT_TRUE(inbox);
    // The first two internal dates fall one second apart, on either side of midnight UTC. So ON
    // 1-Feb-1994 and BEFORE 2-Feb-1994 find only message 1, and SINCE 2-Feb-1994 finds 2 and the
    // undated third.
    Append(*inbox, kPlain, {}, 760060800 + 86399);    // 1 Feb 1994 23:59:59 UTC
    Append(*inbox, kMixed, {"\\Seen"}, 760060800 + 86400);  // 2 Feb 00:00:00
    Append(*inbox, "Subject: big\r\n\r\n" + std::string(2000, 'z') + "\r\n", {"\\Flagged"});
  }

  // uid is passed both in the set and to the iterator. Each answer becomes "<num> <text>". Close
  // must report no error, and an iterator that fails to open gives an empty list.
  std::vector<std::string> Fetch(const std::string& set, const std::string& items, bool uid = false) {
    auto it = inbox->GetFetchIter(c(), {set, uid}, items, uid);
    EXPECT_FALSE(it.err) << it.err.Text();
    std::vector<std::string> out;
    if (!it.value) return out;
    while (it.value->Next(c())) {
      auto v = it.value->Val(c());
      EXPECT_TRUE(v) << v.error().Text();
      if (v) out.push_back(std::to_string(v->num) + " " + v->text);
    }
    EXPECT_FALSE(it.value->Close(c()));
    return out;
  }

  // Gives the numbers found, joined by spaces, or "error: " and the error's first text. A value
  // whose num is 0 adds nothing.
  std::string Search(const std::string& criteria, bool uid = false) {
    auto it = inbox->GetSearchIter(c(), criteria, uid);
    if (it.err) return "error: " + First(it.err);
    std::string out;
    while (it.value->Next(c())) {
      auto v = it.value->Val(c());
      if (!v) return "error: " + First(v.error());
      if (v->num) out += (out.empty() ? "" : " ") + std::to_string(v->num);
    }
    return out;
  }

  std::shared_ptr<Folder> inbox;
};

// Worked sizes for message 1: its body "line one\nX\n" is 11 bytes and is served as stored, but as
// part 1 its lines end in CRLF, making 13. The partial <5.20> of that part leaves 6 bytes. An
// origin past the end gives an empty literal, and part 2 of a single-part message is empty too.
TEST_F(EvalTest, FetchItems) {
  struct Case {
    std::string set, items;
    std::vector<std::string> want;
  } cases[] = {
      {"1", "RFC822.SIZE", {"1 RFC822.SIZE " + std::to_string(kPlain.size())}},
      {"1", "BODY.PEEK[]", {"1 BODY[] {" + std::to_string(kPlain.size()) + "}\r\n" + kPlain}},
      {"1", "BODY.PEEK[]<10.5>", {"1 BODY[]<10> {5}\r\n" + kPlain.substr(10, 5)}},
      {"1", "BODY.PEEK[]<99999.5>", {"1 BODY[]<99999> {0}\r\n"}},
      {"1", "BODY.PEEK[TEXT]", {"1 BODY[TEXT] {11}\r\nline one\nX\n"}},
      {"1", "BODY.PEEK[1]", {"1 BODY[1] {13}\r\nline one\r\nX\r\n"}},
      {"1", "BODY.PEEK[2]", {"1 BODY[2] {0}\r\n"}},
      {"1",
       "BODY.PEEK[HEADER.FIELDS (subject x-none)]",
       {"1 BODY[HEADER.FIELDS (SUBJECT X-NONE)] {24}\r\nSubject: Hello \"you\"\r\n\r\n"}},
      {"1", "BODY.PEEK[HEADER.FIELDS (x-none)]", {"1 BODY[HEADER.FIELDS (X-NONE)] {2}\r\n\r\n"}},
      {"2", "BODY.PEEK[1]", {"2 BODY[1] {2}\r\nHi"}},
      {"1", "BODY.PEEK[1.TEXT]<5.20>", {"1 BODY[1.TEXT]<5> {6}\r\none\nX\n"}},
      {"2",
       "BODY.PEEK[2.MIME]",
       {"2 BODY[2.MIME] {121}\r\nContent-Type: application/pdf; name=F\r\n"
        "Content-Disposition: attachment; filename=F\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n"}},
      {"1",
       "BODYSTRUCTURE",
       {"1 BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 13 2 NIL NIL "
        "NIL NIL)"}},
      {"2",
       "BODY",
       {"2 BODY ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 2 0)"
        "(\"application\" \"pdf\" (\"name\" \"F\") NIL NIL \"base64\" 8) \"mixed\")"}},
      {"1",
       "ENVELOPE",
       {"1 ENVELOPE (\"Tue, 01 Feb 1994 23:30:00 -0500\" \"Hello \\\"you\\\"\" "
        "((\"Ann Example\" NIL \"ann\" \"example.test\")) ((\"Ann Example\" NIL \"ann\" "
        "\"example.test\")) "
        "((\"Ann Example\" NIL \"ann\" \"example.test\")) ((NIL NIL \"bob\" \"example.test\")) NIL "
        "NIL NIL "
        "\"<m1@example.test>\")"}},
      {"1:*", "FLAGS", {"1 FLAGS ()", "2 FLAGS (\\Seen)", "3 FLAGS (\\Flagged)"}},
      {"5:9", "FLAGS", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Fetch(tc.set, tc.items), tc.want) << tc.items;
  // UID FETCH leads with the UID; asked twice, an item is answered twice.
  EXPECT_EQ(Fetch("2", "(FLAGS FLAGS)", true), std::vector<std::string>{"2 UID 2 FLAGS (\\Seen) FLAGS (\\Seen)"});
  // Two items without parentheses are refused when the iterator is made.
  auto bad = inbox->GetFetchIter(c(), {"1", false}, "FLAGS UID", false);
  EXPECT_TRUE(bad.err);
}

// The FETCH while read-only must not mark the message seen: the first writable FETCH still reports
// \Seen as newly added. It adds FLAGS unasked, and the second finds it seen and adds nothing.
TEST_F(EvalTest, BodySetsSeenOnceAndNotWhenReadOnly) {
  ASSERT_FALSE(inbox->SetReadOnly(c(), true));
  auto once = Fetch("1", "(BODY[TEXT])");
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].find("FLAGS"), std::string::npos);
  ASSERT_FALSE(inbox->SetReadOnly(c(), false));
  auto first = Fetch("1", "(BODY[TEXT])");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(" FLAGS (\\Seen)"), std::string::npos) << first[0];
  auto second = Fetch("1", "(BODY[TEXT])");
  EXPECT_EQ(second[0].find("FLAGS"), std::string::npos);
}

// SENTON compares the Date header in UTC. Message 1, sent 23:30 -0500 on 1 Feb, is 04:30 UTC on 2
// Feb, so only SENTON 2-Feb-1994 finds it. Reversed ranges such as 4:2 act as 2:4, and * here is
// 3.
TEST_F(EvalTest, SearchKeys) {
  struct Case {
    const char* criteria;
    const char* want;
  } cases[] = {
      {"ALL", "1 2 3"},
      {"SEEN", "2"},
      {"UNSEEN", "1 3"},
      {"NEW", "1 3"},
      {"OR SEEN FLAGGED", "2 3"},
      {"NOT SEEN FLAGGED", "3"},
      {"2:4", "2 3"},
      {"4:2", "2 3"},
      {"*:3", "3"},
      {"20", ""},
      {"UID 1,3", "1 3"},
      {"SUBJECT greetings", "2"},
      {"subject \"hello \\\"you\"", ""},
      {"FROM ann", "1"},
      {"HEADER message-id \"\"", "1"},
      {"BODY hi", "2"},
      {"BODY needle", ""},
      {"TEXT carl", "2"},
      {"TEXT zzzz", "3"},
      {"LARGER 1000", "3"},
      {"SMALLER 100", ""},
      {"ON 1-Feb-1994", "1"},
      {"BEFORE 2-Feb-1994", "1"},
      {"SINCE 2-Feb-1994", "2 3"},
      {"SENTON 1-Feb-1994", ""},
      {"SENTON 2-Feb-1994", "1 2"},
      {"KEYWORD never-seen", ""},
      {"UNKEYWORD never-seen", "1 2 3"},
      {"()", ""},
      {"ALL FOO", "error: unknown kw"},
      {"BEFORE 31-Feb-2024", "error: bad search date"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Search(tc.criteria), tc.want) << tc.criteria;
  // UID SEARCH answers UIDs, equal here to the numbers.
  EXPECT_EQ(Search("SEEN", true), "2");
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::testing
