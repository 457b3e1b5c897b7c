/*
 * Checks ToUtf8 on Cyrillic text re-encoded with FromUtf8, CleanText on faults placed around
 * eight-byte boundaries, and MsgDecodedTextParts on messages parsed into EntityView objects. The
 * message tests compare the list of texts returned. FailuresAreLogged captures the journal to read
 * the debug lines that skipped parts leave.
 */
#include "libs/ostelfuncs/text_decoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/io.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/testing/text_messages.h"
#include "libs/rawmessage/text_body.h"

namespace ostelfuncs {
namespace {

using rawmessage::testing::FromUtf8;

const std::string kRussian =
    "Здравствуйте! Это тестовое письмо на русском языке, чтобы проверить кодировку. ";

// The detector reports its own names, so CP1251 is expected back as WINDOWS-1251 while KOI8-R and
// UTF-8 keep theirs.
TEST(ToUtf8, DetectsAndConverts) {
  struct {
    std::string charset;
    std::string detected;
  } cases[] = {
      {"CP1251", "WINDOWS-1251"},
      {"KOI8-R", "KOI8-R"},
      {"UTF-8", "UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = ToUtf8(FromUtf8(c.charset.c_str(), kRussian));
    EXPECT_FALSE(r.err) << c.charset << ": " << r.err.Text();
    EXPECT_EQ(r.charset, c.detected);
    EXPECT_EQ(r.text, kRussian) << c.charset;
  }
}

TEST(ToUtf8, ConvertsPastTheSample) {
  std::string text;
  while (text.size() < 5000) text += kRussian;
  auto r = ToUtf8(FromUtf8("CP1251", text));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.text, text);
  // What decides is the sample alone: a tail in another charset is converted as cp1251.
  std::string mixed = FromUtf8("CP1251", text) + "\xc3\xa9";
  EXPECT_EQ(ToUtf8(mixed).text, text + "Г©");
}

TEST(ToUtf8, Utf8ComesBackCleaned) {
  // The length 8 keeps the NUL inside the literal; \xff and \xfe are never valid UTF-8, and the
  // final \xd0 is a lead byte with nothing after it.
  std::string in = std::string("abc\0def ", 8) + kRussian + "\xff\xfe tail \xd0";
  auto r = ToUtf8(in);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.charset, "UTF-8");
  EXPECT_EQ(r.text, "abcdef " + kRussian + " tail ");
  // Empty input skips the detector and still comes back without an error.
  auto empty = ToUtf8("");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.text, "");
}

TEST(CleanText, DropsNulAndInvalidRuns) {
  using namespace std::string_literals;
  // Eight ASCII bytes: a text is scanned a word at a time, so the cases put the faults at a
  // word's edges too.
  const std::string w = "abcdefgh";
  struct Case {
    std::string in, want;
  };
  // With w eight bytes long, w + "\xff" + w puts the bad byte first in the second word, and
  // w.substr(1) + "\xff" puts it last in the first; the final case takes the NUL path because its
  // only NUL is at the end.
  const Case cases[] = {
      {"a\0b"s, "ab"},
      {"\0\0"s, ""},
      {"x\xc3\x28y", "x(y"},
      {"\xed\xa0\x80ok\xf4\x90\x80\x80", "ok"},  // surrogate, > U+10FFFF
      {"ÄÖ😀", "ÄÖ😀"},
      {"\xc3\0\xa9"s, "é"},  // the NUL goes first, then the bytes around it are one character
      {"end\xff", "end"},
      {"end\xe2\x82", "end"},  // cut short at the end
      {w + "\xff" + w, w + w},
      {w.substr(1) + "\xff" + w, w.substr(1) + w},
      {w + "\xf0\x9f\x98\x80" + w + "\xc0\xaf", w + "😀" + w},  // an overlong form at the end
      {w + w.substr(4) + "é" + w + "\0"s, w + w.substr(4) + "é" + w},
  };
  for (const Case& k : cases) EXPECT_EQ(CleanText(k.in), k.want) << testing::PrintToString(k.in);
}

using View = rawmessage::testing::EntityView;

View MakeView(const std::string& msg) {
  auto e = rawmessage::Read(rawmessage::NewStringReader(msg));
  EXPECT_TRUE(e) << e.error().Text();
  return View(std::move(*e));
}

// A context with the Debug flag set, used by the logging test so that journal::Debug lines reach
// the capture.
ctx::Context DebugContext() {
  auto v = std::make_shared<osteltypes::CtxValuesStruct>();
  v->Debug = true;
  return ctx_funcs::SetCtxValues(ctx::Background(), v);
}

TEST(MsgDecodedTextParts, SinglePartMessages) {
  struct {
    std::string msg;
    std::vector<std::string> want;
  } cases[] = {
      {std::string("Subject: x\r\n\r\nplain\0 text\xff", 27), {"plain text"}},
      {"Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "8NLJ18XU\r\n",
       {"Привет"}},
      {"Content-Type: text/html; charset=windows-1251\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>=CF=F0=E8=E2=E5=F2</p>",
       {"<p>Привет</p>"}},
      {"Content-Type: image/png\r\n\r\n\x89PNG", {}},
  };
  // GetDecodedText applies the charset and transfer encoding named in the headers. The first
  // case's explicit length 27 keeps its NUL, which CleanText drops together with \xff; a non-text
  // body gives an empty list.
  for (auto& c : cases) {
    View v = MakeView(c.msg);
    EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v), c.want) << c.msg;
  }
}

TEST(MsgDecodedTextParts, FailuresAreLogged) {
  // Captures journal output for the checks below; the captured lines must carry the failure text
  // and a "TRACE:" marker.
  journal::ScopedCapture cap;
  View v = MakeView("Content-Type: image/png\r\n\r\n\x89PNG");
  EXPECT_TRUE(MsgDecodedTextParts(DebugContext(), v).empty());
  EXPECT_TRUE(cap.sink().HasSubstr("[DEBUG] GetDecodedText failed: not a text"));
  EXPECT_TRUE(cap.sink().HasSubstr("TRACE:"));

  // A charset the decoder does not know also makes the single part fail, leaving nothing.
  View odd = MakeView("Content-Type: text/plain; charset=x-nothing\r\n\r\nbody");
  EXPECT_TRUE(MsgDecodedTextParts(DebugContext(), odd).empty());
  EXPECT_TRUE(cap.sink().HasSubstr(
      "GetDecodedText failed: read body text failed: charset \"x-nothing\": unsupported charset"));
}

TEST(MsgDecodedTextParts, DirectTextPartsOnly) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "first\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nnested\r\n--inner--\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
      "attached\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: inline\r\n\r\n"
      "inline\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: Attachment; filename=a.txt\r\n\r\n"
      "capital\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment\r\n"
      "Content-Disposition: inline\r\n\r\n"
      "last wins\r\n"
      "--outer\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF\r\n"
      "--outer--\r\n";
  // The nested multipart is skipped because its type is not text/, and the lowercase attachment
  // and the PDF are dropped. "Attachment" survives because the match is case-sensitive, and of two
  // Content-Disposition fields the last, inline, decides.
  View v = MakeView(msg);
  EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v),
            (std::vector<std::string>{"first", "inline", "capital", "last wins"}));
}

TEST(MsgDecodedTextParts, DamagedStructureEndsTheList) {
  View v = MakeView(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
      "--b\r\nbroken header\r\n\r\ntwo\r\n--b--\r\n");
  // The second part's header line has no colon; only the text of the first part is returned.
  EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace ostelfuncs
