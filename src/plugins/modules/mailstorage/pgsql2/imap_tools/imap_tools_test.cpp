/*
 * Runs Analyse on messages built as strings and fed through an in-memory reader-writer. A table of
 * cases compares the stored ENVELOPE, BODY and BODYSTRUCTURE texts with exact expected strings.
 * The other tests check the header rows and their section paths, the decoded text parts, and that
 * a literal's count matches the bytes after UTF-8 conversion. They also check that only an
 * unreadable part header is logged, and that part counts and nesting past the limits still give a
 * result within bounds.
 */
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/journal/debug_flag.h"
#include "libs/journal/journal.h"

namespace plugins::modules::mailstorage::pgsql2::imap_tools {
namespace {

// Analyses msg under a background context. A failed analysis is recorded as a test failure with
// its error text and yields an empty Analysis, so the caller's comparisons then fail instead of
// reading an absent value.
Analysis Analyse_(const std::string& msg) {
  auto c = ctx::Background();
  auto a = Analyse(c, helpers::NewBytesReaderWriter(c, msg));
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
  return a ? *a : Analysis{};
}

// A multipart/mixed message with boundary B and two parts: a UTF-8 text part "Hi" and a base64
// application/pdf attachment with a filename. Both the table and the header-row test use it.
const std::string kMixed =
    "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
    "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi\r\n"
    "--B\r\nContent-Type: application/pdf; name=F\r\n"
    "Content-Disposition: attachment; filename=F\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "QUJD\r\n--B--\r\n";

// One row of the table: a label for failure traces, the message, and the three texts expected of
// it.
struct Case {
  const char* name;
  std::string msg;
  std::string envelope, body, bodystructure;  // empty: not checked
};

TEST(Analysis, StoredTexts) {
  // These two lengths sit on either side of the point where the subject stops being a quoted
  // string. At 100 bytes it stays quoted; at 101 it becomes a literal {101}, followed by CRLF and
  // the bytes themselves.
  const std::string s100(100, 's'), s101(101, 's');
  // Worked sizes. "abcde\nfghij\n" is 14 bytes (10 letters plus two line ends at 2 bytes each) and
  // 2 lines. "abc" is 3 bytes and 0 lines, having no line end. The unparsable header case counts
  // 21+12+2+3 = 38 bytes and 3 lines, because the whole message becomes the body. The rfc822 body
  // "Subject: in\r\n\r\nx\r\n" is 13+2+3 = 18 bytes, with an inner body of 3 bytes and 1 line.
  const Case cases[] = {
      {"single part, bare LF counted as CRLF",
       "Date: D\nSubject: S\nFrom: N <L@H>\nTo: L2@H2\nMessage-ID: M\n"
       "Content-Type: text/plain; charset=utf-8\n\nabcde\nfghij\n",
       "(\"D\" \"S\" ((\"N\" NIL \"L\" \"H\")) ((\"N\" NIL \"L\" \"H\")) ((\"N\" NIL \"L\" \"H\")) "
       "((NIL NIL \"L2\" \"H2\")) NIL NIL NIL \"M\")",
       "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 14 2)",
       "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 14 2 NIL NIL NIL NIL)"},
      {"no Content-Type", "Subject: x\r\n\r\nabc", "",
       "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 0)", ""},
      {"multipart with an attachment", kMixed, "",
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 2 0)(\"application\" \"pdf\" "
       "(\"name\" \"F\") NIL NIL \"base64\" 4) \"mixed\")",
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 2 0 NIL NIL NIL NIL)"
       "(\"application\" \"pdf\" (\"name\" \"F\") NIL NIL \"base64\" 4 NIL (\"attachment\" "
       "(\"filename\" \"F\")) NIL NIL) \"mixed\" (\"boundary\" \"B\") NIL NIL NIL)"},
      {"message/rfc822 exactly", "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nx\r\n", "",
       "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 18 (NIL \"in\" NIL NIL NIL NIL NIL NIL NIL "
       "NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) 3)",
       ""},
      {"message/rfc822 with a parameter, in capitals",
       "Content-Type: Message/RFC822; x=y\r\n\r\nSubject: in\r\n\r\nx\r\n", "",
       "(\"Message\" \"RFC822\" (\"x\" \"y\") NIL NIL \"7bit\" 18 (NIL \"in\" NIL NIL NIL NIL NIL "
       "NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) 3)",
       ""},
      {"type case kept", "Content-Type: TEXT/HTML\r\n\r\n<p>\r\n", "",
       "(\"TEXT\" \"HTML\" NIL NIL NIL \"7bit\" 5 1)", ""},
      {"multipart without a boundary line",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\njust text\r\n", "",
       "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 11 1) \"mixed\")",
       "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 11 1 NIL NIL NIL NIL) \"mixed\" (\"boundary\" "
       "\"B\") NIL NIL NIL)"},
      {"multipart without a boundary parameter", "Content-Type: multipart/mixed\r\n\r\nabc", "",
       "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 0) \"mixed\")", ""},
      {"subject of 100 bytes", "Subject: " + s100 + "\r\n\r\n",
       "(NIL \"" + s100 + "\" NIL NIL NIL NIL NIL NIL NIL NIL)", "", ""},
      {"subject of 101 bytes", "Subject: " + s101 + "\r\n\r\n",
       "(NIL {101}\r\n" + s101 + " NIL NIL NIL NIL NIL NIL NIL NIL)", "", ""},
      {"quotes and backslashes escaped",
       "Subject: a \"b\" \\c\r\nContent-Type: text/plain; name=\"x\\\"y\"\r\n\r\n",
       "(NIL \"a \\\"b\\\" \\\\c\" NIL NIL NIL NIL NIL NIL NIL NIL)",
       "(\"text\" \"plain\" (\"name\" \"x\\\"y\") NIL NIL \"7bit\" 0 0)", ""},
      {"sender absent, reply-to empty", "From: a@b\r\nReply-To: \r\n\r\n",
       "(NIL NIL ((NIL NIL \"a\" \"b\")) ((NIL NIL \"a\" \"b\")) ((NIL NIL \"a\" \"b\")) NIL NIL "
       "NIL "
       "NIL NIL)",
       "", ""},
      {"from absent", "Sender: a@b\r\n\r\n",
       "(NIL NIL NIL ((NIL NIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL)", "", ""},
      {"address lists that do not parse", "To: bob\r\nCc: <<<\r\n\r\n",
       "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)", "", ""},
      {"header that does not parse", "From bob Mon Dec 14\r\nSubject: x\r\n\r\nabc",
       "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)",
       "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 38 3)", ""},
      {"content-language split, empty parameter dropped",
       "Content-Type: text/plain; a=\"\"; b=1\r\nContent-Language: en, ru\r\n\r\n", "", "",
       "(\"text\" \"plain\" (\"b\" \"1\") NIL NIL \"7bit\" 0 0 NIL NIL (\"en\" \"ru\") NIL)"},
  };
  // SCOPED_TRACE attaches each case's name to any failure inside the loop.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Analysis a = Analyse_(k.msg);
    // An empty expected text means that case does not constrain that result.
    if (!k.envelope.empty()) { EXPECT_EQ(a.envelope, k.envelope); }
    if (!k.body.empty()) { EXPECT_EQ(a.body, k.body); }
    if (!k.bodystructure.empty()) { EXPECT_EQ(a.bodystructure, k.bodystructure); }
  }
}

TEST(Analysis, LiteralCountedAfterConversion) {
  // Invalid UTF-8 in a long subject is replaced and the text converted before the count is
  // taken: the count always names the bytes that follow it.
  for (std::string subj : {std::string(100, 'a') + "\xff", std::string(60, 'b') + "\xd0\x9f" +
                                                               std::string(60, 'c')}) {
    // The subject is long enough to be a literal in both inputs: 101 bytes in the first, and 122
    // bytes, including a two-byte sequence, in the second.
    Analysis a = Analyse_("Subject: " + subj + "\r\n\r\n");
    ASSERT_EQ(a.envelope.substr(0, 6), "(NIL {");
    size_t close = a.envelope.find("}\r\n");
    ASSERT_NE(close, std::string::npos);
    // The count is the digits after "(NIL {" (6 bytes) and before "}\r\n". Skipping those 3 bytes
    // plus n subject bytes must land exactly on the eight remaining NIL fields. A count off by
    // even one byte would leave subject bytes in front of them or cut into them.
    size_t n = std::stoul(a.envelope.substr(6, close - 6));
    EXPECT_EQ(a.envelope.substr(close + 3 + n), " NIL NIL NIL NIL NIL NIL NIL NIL)");
  }
}

TEST(Analysis, HeaderRows) {
  Analysis a = Analyse_(kMixed);
  // One path per header: the empty path for the top-level header, then one path per part, numbered
  // from 1.
  ASSERT_EQ(a.headers.paths.size(), 3u);
  EXPECT_EQ(a.headers.paths[0], std::vector<int16_t>{});
  EXPECT_EQ(a.headers.paths[1], std::vector<int16_t>{1});
  EXPECT_EQ(a.headers.paths[2], std::vector<int16_t>{2});
  // The attachment has three fields; index 1 is the second in header order. Its raw and decoded
  // values are equal because nothing in it is encoded.
  EXPECT_EQ(a.headers.rows[2].size(), 3u);
  EXPECT_EQ(a.headers.rows[2][1], (HeaderRow{"Content-Disposition", "attachment; filename=F",
                                             "attachment; filename=F"}));
  // Only the text/plain part gives decoded text. The attachment gives none, and the part's text is
  // stored without its line end.
  ASSERT_EQ(a.textParts.size(), 1u);
  EXPECT_EQ(a.textParts[0], "Hi");

  // A folded field keeps its CRLF and leading blank; an encoded word is decoded; the
  // embedded message's own header gets no rows, its part's header does.
  Analysis b = Analyse_(
      "X-Long: one\r\n two\r\nSubject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
      "Content-Type: multipart/mixed; boundary=Q\r\n\r\n"
      "--Q\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody\r\n--Q--\r\n");
  // The top-level header and the single part are the only paths, so the embedded message's header
  // adds none.
  ASSERT_EQ(b.headers.paths.size(), 2u);
  EXPECT_EQ(b.headers.rows[0][0], (HeaderRow{"X-Long", "one\r\n two", "one\r\n two"}));
  // Row 1 of the top-level header is Subject; column 2 holds its decoded value.
  EXPECT_EQ(b.headers.rows[0][1][2], "Привет");
  ASSERT_EQ(b.headers.rows[1].size(), 1u);
  // The part's only field is its Content-Type.
  EXPECT_EQ(b.headers.rows[1][0][0], "Content-Type");
}

// The end of a part list is no fault; a part that cannot be read is one, whatever its
// words say.
TEST(Analysis, UnreadablePartIsLogged) {
  // The context carries a debug flag set to true, so that the debug line searched for below can be
  // written and captured.
  auto c = journal::WithDebugFlag(ctx::Background(), std::make_shared<const bool>(true));
  // A part header that starts with a blank cannot be read.
  auto broken = [](const std::string& first) {
    // The blank after the boundary line makes the part header open with a continuation line that
    // has no field before it.
    return "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n " + first +
           "\r\n\r\nx\r\n--B--\r\n";
  };
  struct {
    const char* name;
    std::string msg;
    bool logged;
  } cases[] = {
      {"parts end", kMixed, false},
      {"broken header", broken("broken"), true},
      {"broken header naming EOF", broken("EOF"), true},
  };
  for (const auto& tc : cases) {
    // The capture lasts for one case, so each case sees only its own log lines.
    journal::ScopedCapture log;
    // Analyse must succeed even with a broken part; only the log differs between cases.
    ASSERT_TRUE(Analyse(c, helpers::NewBytesReaderWriter(c, tc.msg))) << tc.name;
    EXPECT_EQ(log.sink().HasSubstr("malformed MIME header"), tc.logged) << tc.name;
  }
}

TEST(Analysis, HostileStructures) {
  // 200 parts: rows only for the first 127, each under its own path.
  std::string many = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
  // Each part's X-N field holds its index, 0 to 199, so a row can be traced back to the part it
  // came from.
  for (int i = 0; i < 200; ++i) many += "--B\r\nX-N: " + std::to_string(i) + "\r\n\r\nx\r\n";
  many += "--B--\r\n";
  Analysis a = Analyse_(many);
  // Collapsing the paths into a set and comparing sizes shows that no path occurs twice, as it
  // would if a section number wrapped past kMaxSectionNum.
  std::set<std::vector<int16_t>> seen(a.headers.paths.begin(), a.headers.paths.end());
  EXPECT_EQ(seen.size(), a.headers.paths.size());
  // 128 paths: the top-level header plus parts 1 to 127.
  EXPECT_EQ(a.headers.paths.size(), 128u);
  // The last row list belongs to the 127th part, whose X-N value is "126". Rows of any later part
  // would end with a higher index.
  EXPECT_EQ(a.headers.rows.back()[0][1], "126");

  // 10,000 nested multiparts and 10,000 nested messages: the walk stops at its bound.
  for (bool multipart : {true, false}) {
    std::string deep;
    for (int i = 0; i < 10000; ++i) {
      // Each level opens either a multipart whose first part is the next level, with its own
      // boundary name, or a message/rfc822 whose body is the next level. No level is ever closed.
      deep += multipart ? "Content-Type: multipart/mixed; boundary=B" + std::to_string(i) +
                              "\r\n\r\n--B" + std::to_string(i) + "\r\n"
                        : "Content-Type: message/rfc822\r\n\r\n";
    }
    Analysis d = Analyse_(deep);
    EXPECT_FALSE(d.body.empty());
    // Each walked level adds at most one path, so the count stays within kMaxDepth plus the
    // top-level path.
    EXPECT_LE(d.headers.paths.size(), size_t(kMaxDepth) + 1);
  }
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::imap_tools
