/*
 * Tests header reading, editing, iteration, raw output, encoded-word decoding and folding. Parse
 * feeds a string through a BufReader into ReadHeader, and Keys lists field names top to bottom
 * with the Fields iterator. Cases cover both line-ending styles, malformed input, deletion during
 * iteration and the checks applied to fields added by the program.
 */
#include "libs/rawmessage/header.h"

#include <gtest/gtest.h>

#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/words.h"

namespace rawmessage {
namespace {

commerr::Result<Header> Parse(std::string text) {
  BufReader br(NewStringReader(std::move(text)));
  return ReadHeader(br);
}

std::vector<std::string> Keys(Header& h) {
  std::vector<std::string> out;
  auto it = h.Fields();
  while (it->Next()) out.push_back(it->Key());
  return out;
}

TEST(ReadHeader, FieldsInOrderWithRawBytes) {
  // Both CRLF and bare LF endings are read; the raw bytes checked below come back with CRLF either
  // way.
  for (const char* eol : {"\r\n", "\n"}) {
    std::string nl = eol;
    auto h = Parse("Received: from a" + nl + "Subject: Hello" + nl + "\tworld  " + nl + "  again" +
                   nl + "content-type: text/plain" + nl + "Received: from b" + nl + nl + "body");
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(Keys(*h),
              (std::vector<std::string>{"Received", "Subject", "Content-Type", "Received"}));
    // Continuation lines are joined with single blanks and their own trailing blanks dropped.
    EXPECT_EQ(h->Get("subject"), "Hello world again");
    auto raw = h->Raw("SUBJECT");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "Subject: Hello\r\n\tworld  \r\n  again\r\n");
    EXPECT_EQ(h->Get("Received"), "from a");
    EXPECT_EQ(h->Values("received"), (std::vector<std::string>{"from a", "from b"}));
    auto it = h->FieldsByKey("RECEIVED");
    // Len counts both Received fields before Next has been called.
    EXPECT_EQ(it->Len(), 2u);
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(it->Value(), "from a");
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(it->Value(), "from b");
    EXPECT_FALSE(it->Next());
  }
}

TEST(ReadHeader, EdgeForms) {
  struct Case {
    std::string in;
    std::string error;  // empty: success
    size_t fields;
  } cases[] = {
      {"", "", 0},
      {"\r\nbody", "", 0},
      {"A: 1\r\nB: 2", "", 2},                       // no empty line: all header
      {"A: 1\r\n: skipped\r\nB: 2\r\n\r\n", "", 2},  // empty name
      {"Key With Space : v\r\n\r\n", "message: malformed MIME header key: Key With Space", 0},
      {" A: 1\r\n\r\n", "message: malformed MIME header initial line:  A: 1", 0},
      {"A: 1\r\nno colon here\r\n\r\n", "message: malformed MIME header line: no colon here", 0},
      {"X-\x01: v\r\n\r\n", "message: malformed MIME header key: X-\x01", 0},
      {"A:\r\n\r\n", "", 1},
  };
  for (const auto& c : cases) {
    auto h = Parse(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << c.in << ": " << h.error().Text();
      EXPECT_EQ(h->Len(), c.fields) << c.in;
    } else {
      ASSERT_FALSE(h) << c.in;
      EXPECT_EQ(h.error().Text(), c.error);
    }
  }
}

TEST(ReadHeader, StopsAtTheEmptyLine) {
  BufReader br(NewStringReader("A: 1\n\nB: 2\n"));
  auto h = ReadHeader(br);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Len(), 1u);
  // Nothing after the empty line is consumed.
  EXPECT_EQ(*ReadAll(br), "B: 2\n");
}

TEST(CanonicalKey, Forms) {
  EXPECT_EQ(CanonicalMIMEHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalMIMEHeaderKey("MESSAGE-ID"), "Message-Id");
  EXPECT_EQ(CanonicalMIMEHeaderKey("x-spam-flag"), "X-Spam-Flag");
  // Names with bytes such as parentheses or a space are not recased.
  EXPECT_EQ(CanonicalMIMEHeaderKey("odd(name)"), "odd(name)");
  EXPECT_EQ(CanonicalMIMEHeaderKey("with space"), "with space");
}

TEST(Header, EditingPutsFieldsOnTop) {
  auto h = Parse("Subject: one\r\nTo: a@b\r\nSubject: two\r\n\r\n");
  ASSERT_TRUE(h);
  // Add puts X-New above every read field.
  h->Add("x-new", "v");
  EXPECT_EQ(Keys(*h), (std::vector<std::string>{"X-New", "Subject", "To", "Subject"}));
  // Both Subject fields go and the new one lands on top, above X-New.
  h->Set("subject", "three");
  EXPECT_EQ(Keys(*h), (std::vector<std::string>{"Subject", "X-New", "To"}));
  EXPECT_EQ(h->Get("Subject"), "three");
  EXPECT_TRUE(h->Has("TO"));
  h->Del("to");
  EXPECT_FALSE(h->Has("To"));
  EXPECT_EQ(h->Get("To"), "");
  auto raw = h->Raw("To");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "");

  // The copy owns its own fields, so changing it leaves the source header as it was.
  Header copy = h->Copy();
  copy.Set("Subject", "other");
  EXPECT_EQ(h->Get("Subject"), "three");
  EXPECT_EQ(copy.Map()["Subject"], (std::vector<std::string>{"other"}));

  // A falsy error means success; the raw bytes keep the double blank and the fold, while Get
  // returns the unfolded value.
  ASSERT_FALSE(h->AddRaw("X-Raw: kept  as\r\n  is\r\n"));
  EXPECT_EQ(*h->Raw("x-raw"), "X-Raw: kept  as\r\n  is\r\n");
  EXPECT_EQ(h->Get("x-raw"), "kept  as is");
  // A line without a colon is rejected with a truthy error.
  EXPECT_TRUE(h->AddRaw("no colon\r\n"));
}

TEST(HeaderFields, DelWhileIterating) {
  auto h = Parse("A: 1\r\nB: 2\r\nA: 3\r\nC: 4\r\n\r\n");
  ASSERT_TRUE(h);
  auto it = h->FieldsByKey("a");
  while (it->Next())
    if (it->Value() == "1") it->Del();
  EXPECT_EQ(Keys(*h), (std::vector<std::string>{"B", "A", "C"}));
  auto all = h->Fields();
  std::vector<std::string> seen;
  while (all->Next()) {
    seen.push_back(all->Value());
    // Deleting every field in turn still visits each remaining field once.
    all->Del();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(h->Len(), 0u);
}

TEST(HeaderFields, RawOfAddedFields) {
  Header h;
  // Each Add goes on top, so iteration meets X-Inject, then Bad Name, then Subject.
  h.Add("Subject", "plain");
  h.Add("Bad Name", "v");
  h.Add("X-Inject", "a\r\nBcc: x@y");
  auto it = h.Fields();
  ASSERT_TRUE(it->Next());
  auto r = it->Raw();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "field value contains \\r\\n (at 1)");
  ASSERT_TRUE(it->Next());
  r = it->Raw();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "field name contains incorrect symbols (\\x20 at 3)");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(*it->Raw(), "Subject: plain\r\n");
  // Writing refuses the same fields, so nothing can be smuggled into a header.
  StringWriter w;
  // WriteTo returns an error here instead of writing the CRLF from the X-Inject value.
  EXPECT_TRUE(h.WriteTo(w));
}

TEST(HeaderFields, TextDecodesEncodedWords) {
  // Adjacent encoded words separated only by blanks are joined without them; underscores in Q
  // words become spaces.
  auto h = Parse(
      "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= =?utf-8?q?_=D0=BC=D0=B8=D1=80?=\r\n"
      "X-Latin: =?ISO-8859-1?Q?Gr=FC=DFe?= aus =?US-ASCII?Q?K=C3ln?=\r\n"
      "X-Koi: =?koi8-r?B?8NLJ18XU?=\r\n"
      "X-Broken: =?utf-8?x?abc?= and =?utf-8?q?ok?=\r\n\r\n");
  ASSERT_TRUE(h);
  auto it = h->Fields();
  ASSERT_TRUE(it->Next());
  auto t = it->Text();
  EXPECT_FALSE(t.err);
  EXPECT_EQ(t.value, "Привет мир");
  ASSERT_TRUE(it->Next());
  // A byte not valid in the declared charset is replaced with U+FFFD rather than failing the whole
  // value.
  EXPECT_EQ(it->Text().value, "Grüße aus K\xef\xbf\xbdln");
  ASSERT_TRUE(it->Next());
  t = it->Text();
  ASSERT_TRUE(t.err);
  // An unknown charset fails the decode and Text returns the undecoded value with the error.
  EXPECT_EQ(t.err.Text(), "mime: unhandled charset \"koi8-r\"");
  EXPECT_EQ(t.value, "=?koi8-r?B?8NLJ18XU?=");
  ASSERT_TRUE(it->Next());
  // An encoding letter other than B or Q leaves that word as it is, while later words are still
  // decoded.
  EXPECT_EQ(it->Text().value, "=?utf-8?x?abc?= and ok");
}

TEST(DecodeWords, WhiteSpaceRules) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no words", "no words"},
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},
      {"pre =?utf-8?q?a_b?= post", "pre a b post"},
      {"=?utf-8?b?bad!?=", "=?utf-8?b?bad!?="},
      {"=?utf-8?q?=4?=", "=?utf-8?q?=4?="},
      {"=?utf-8?q", "=?utf-8?q"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWords(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(FormatHeaderField, FoldsAtBlanks) {
  EXPECT_EQ(FormatHeaderField("Subject", ""), "Subject: \r\n");
  EXPECT_EQ(FormatHeaderField("Subject", "short"), "Subject: short\r\n");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  words.pop_back();
  std::string out = FormatHeaderField("Subject", words);
  size_t start = 0;
  std::string unfolded;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    // Every physical line stays within 76 characters, and joining the lines restores the input,
    // since each fold comes just before an existing blank.
    EXPECT_LE(line.size(), 76u) << line;
    unfolded += line;
    start = end + 2;
  }
  EXPECT_EQ(unfolded, "Subject: " + words);

  // No blank within 76: the line may grow to 998.
  std::string longword(200, 'x');
  // Only "a" fits before the blank; the 200 x's then fit the 998 limit on a continuation line that
  // starts with that blank.
  EXPECT_EQ(FormatHeaderField("X", "a " + longword), "X: a\r\n " + longword + "\r\n");
  std::string huge(2000, 'y');
  out = FormatHeaderField("X", huge);
  // 3 name bytes plus 995 y's make exactly 998 octets before the CRLF.
  EXPECT_EQ(out.substr(0, 998 + 2), "X: " + huge.substr(0, 995) + "\r\n");
  // Offset 1000 is the blank inserted at the start of the line after the hard break.
  EXPECT_EQ(out.substr(1000, 1), " ");
  // A name longer than a line still terminates.
  std::string key(100, 'K');
  out = FormatHeaderField(key, "a b c");
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
}

}  // namespace
}  // namespace rawmessage
