/*
 * Tests the mail text helpers, using GMime as an independent reader wherever it can check the
 * output. At builds exact time points, GMimeDecode decodes header text, and Split breaks a built
 * message into a field map and a body so that single fields can be compared. MessageIDfromTime,
 * EncodeRFC2047, DecodeRFC2047 and NewSimpleMessage each get their own tests, and the last test
 * parses a whole message back with GMime.
 */
#include "libs/helpers/mail_text.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "libs/rawmessage/gmime_init.h"

namespace helpers {
namespace {

using std::chrono::system_clock;

// Adds the nanoseconds to the seconds and converts the sum to the clock's own duration;
// duration_cast truncates any part finer than that duration can hold.
system_clock::time_point At(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// GMime is set up before its first use. The decoded text comes back as an allocated C string, so
// it is copied into a std::string and then freed with g_free.
std::string GMimeDecode(const std::string& s) {
  rawmessage::EnsureGMime();
  char* d = g_mime_utils_header_decode_text(nullptr, s.c_str());
  std::string out = d;
  g_free(d);
  return out;
}

TEST(MessageIDfromTime, ShapeAndUniqueness) {
  // The pattern is the seconds, a point, the nanoseconds, a hyphen and 32 hex digits. The 13th hex
  // digit must be 4, the version nibble, and the 17th must be 8, 9, a or b, the variant bits.
  std::regex shape("1\\.500000000-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = MessageIDfromTime(At(1, 500000000));
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 50 ids use the same time, so their uniqueness can only come from the random part.
  EXPECT_EQ(seen.size(), 50u);
  // Nanoseconds are printed without zero padding: 7 ns gives ".7" and zero gives "0.0".
  EXPECT_TRUE(MessageIDfromTime(At(1700000000, 7)).starts_with("1700000000.7-"));
  EXPECT_TRUE(MessageIDfromTime(At(0)).starts_with("0.0-"));
}

// The cases cover: empty text; an ASCII word, which is quoted; a quote and a backslash, each
// escaped, with the tab kept; Cyrillic with only a blank, giving q with "_" for the blank; the
// same text with a comma, which forces b; and a line feed, which is not printable and is written
// as "=0A".
TEST(EncodeRFC2047, Forms) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Word", "\"Word\""},
      {"a \"quoted\" \\ tab\t", "\"a \\\"quoted\\\" \\\\ tab\t\""},
      {"Привет мир", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82_=D0=BC=D0=B8=D1=80?="},
      {"Привет, мир", "=?utf-8?b?0J/RgNC40LLQtdGCLCDQvNC40YA=?="},
      {"line\nbreak", "=?utf-8?q?line=0Abreak?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeRFC2047(c.in), c.want) << c.in;
}

// Forty repeats are far longer than one 75-character word. The plain text goes through the q form
// and the "x," prefix forces the b form, so both forms are checked for splitting inside a
// multi-byte character.
TEST(EncodeRFC2047, LongTextsSplitBetweenCharacters) {
  for (std::string text : {std::string(), std::string("x,")}) {
    for (int i = 0; i < 40; ++i) text += "Длинная тема письма ";
    std::string enc = EncodeRFC2047(text);
    size_t words = 0;
    std::string joined;
    // Encoded words are separated by single blanks, so each blank-delimited piece is one word.
    for (size_t start = 0; start < enc.size();) {
      size_t end = enc.find(' ', start);
      if (end == std::string::npos) end = enc.size();
      std::string w = enc.substr(start, end - start);
      EXPECT_LE(w.size(), 75u) << w;
      EXPECT_TRUE(w.starts_with("=?utf-8?") && w.ends_with("?=")) << w;
      // Each word decodes to whole characters on its own.
      std::string dec = GMimeDecode(w);
      // These bytes are the UTF-8 replacement character. A decoder writes it when a word ends
      // partway through a character.
      EXPECT_EQ(dec.find("\xef\xbf\xbd"), std::string::npos) << w;
      joined += dec;
      ++words;
      start = end + 1;
    }
    // More than five words shows that the text was really split.
    EXPECT_GT(words, 5u);
    // (GMime joins adjacent base64 words before decoding them, which a padded word in the
    // middle breaks; each word on its own is what RFC 2047 asks for.)
    EXPECT_EQ(joined, text);
    // Decoding the whole encoded line at once must also give back the original text.
    EXPECT_EQ(DecodeRFC2047(enc), text);
  }
}

TEST(DecodeRFC2047, Cases) {
  // Upper-case charset and encoding letters are accepted.
  EXPECT_EQ(DecodeRFC2047("=?UTF-8?B?0J/RgNC40LLQtdGC?="), "Привет");
  // In ISO-8859-1, =E9 becomes the two-byte UTF-8 form of é. The text after the word is kept.
  EXPECT_EQ(DecodeRFC2047("=?iso-8859-1?q?caf=E9?= ok"), "café ok");
  EXPECT_EQ(DecodeRFC2047("plain"), "plain");
  // Another charset fails the decoding: the input comes back.
  EXPECT_EQ(DecodeRFC2047("=?koi8-r?B?8NLJ18XU?="), "=?koi8-r?B?8NLJ18XU?=");
  // An empty result also gives the input.
  EXPECT_EQ(DecodeRFC2047("=?utf-8?q?" "?="), "=?utf-8?q?" "?=");  // split: no trigraph
}

struct Parsed {
  std::map<std::string, std::string> fields;
  std::string body;
};

// The header ends at the first blank line. head keeps its last CRLF so that every field line has
// one for the loop to find. Each line is split at the first ": ", and a repeated name keeps its
// last value.
Parsed Split(const std::string& msg) {
  Parsed p;
  size_t end = msg.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  std::string head = msg.substr(0, end + 2);
  p.body = msg.substr(end + 4);
  for (size_t s = 0; s < head.size();) {
    size_t e = head.find("\r\n", s);
    std::string line = head.substr(s, e - s);
    size_t colon = line.find(": ");
    p.fields[line.substr(0, colon)] = line.substr(colon + 2);
    s = e + 2;
  }
  return p;
}

TEST(NewSimpleMessage, FieldsAndBody) {
  std::string body(200, 'x');
  std::string msg = NewSimpleMessage("Robot <robot@example.test>", "user@example.test", "Notice",
                                     body, At(1700000000), 3 * 3600);
  Parsed p = Split(msg);
  EXPECT_EQ(p.fields.size(), 7u);
  // The offset 3*3600 = 10800 seconds is printed as +0300, and the clock time is shifted forward
  // by three hours to match.
  EXPECT_EQ(p.fields["Date"], "Wed, 15 Nov 2023 01:13:20 +0300");
  EXPECT_EQ(p.fields["From"], "Robot <robot@example.test>");
  EXPECT_EQ(p.fields["To"], "user@example.test");
  EXPECT_EQ(p.fields["Subject"], "Notice");
  EXPECT_EQ(p.fields["MIME-Version"], "1.0");
  EXPECT_EQ(p.fields["Content-Type"], "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(p.fields["Content-Transfer-Encoding"], "base64");
  // Every line ends in CRLF, the last one too: a signer refuses a body cut off mid-line.
  std::vector<std::string> lines;
  for (size_t s = 0; s < p.body.size();) {
    size_t e = p.body.find("\r\n", s);
    ASSERT_NE(e, std::string::npos) << "a body line without its CRLF: " << p.body.substr(s);
    lines.push_back(p.body.substr(s, e - s));
    s = e + 2;
  }
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u);
  EXPECT_LT(lines.back().size(), 76u);
  EXPECT_TRUE(msg.ends_with("\r\n"));

  // An empty body has no body lines, so the message ends just after the blank line that closes the
  // header.
  EXPECT_TRUE(NewSimpleMessage("a", "b", "s", "", At(0), 0).ends_with("base64\r\n\r\n"));
  // -(5*3600+30*60) = -19800 seconds is printed as -0530. Time zero minus 5 h 30 min reads
  // 18:30:00 on the day before.
  EXPECT_EQ(Split(NewSimpleMessage("a", "b", "s", "", At(0), -(5 * 3600 + 30 * 60))).fields["Date"],
            "Wed, 31 Dec 1969 18:30:00 -0530");
}

// ASCII subjects are checked in exactly the form expected, with inner quotes escaped. Non-ASCII
// subjects get the same q word that EncodeRFC2047 gives.
TEST(NewSimpleMessage, SubjectForms) {
  struct {
    std::string subject, want;
  } cases[] = {
      {"Hello world", "Hello world"},
      {"He said \"hi\" there", "He said \\\"hi\\\" there"},
      {"\"Quoted\"", "\"\\\"Quoted\\\"\""},
      {"Тема", "=?utf-8?q?=D0=A2=D0=B5=D0=BC=D0=B0?="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(NewSimpleMessage("a", "b", c.subject, "x", At(0), 0)).fields["Subject"], c.want)
        << c.subject;
}

TEST(NewSimpleMessage, AddressesCannotAddFields) {
  // CR and LF each become a blank, so "\r\n" turns into two blanks. The injected text stays inside
  // From, and the field count stays at seven.
  Parsed p = Split(NewSimpleMessage("a@x\r\nBcc: evil@y", "b@x\nX: 1", "s", "x", At(0), 0));
  EXPECT_EQ(p.fields.size(), 7u);
  EXPECT_EQ(p.fields["From"], "a@x  Bcc: evil@y");
}

// A mail reader sees what was meant.
TEST(NewSimpleMessage, ReadsBackWithGMime) {
  rawmessage::EnsureGMime();
  std::string body = "Здравствуйте!\nВаше письмо доставлено.";
  std::string msg = NewSimpleMessage("robot@example.test", "user@example.test",
                                     "Уведомление, важно", body, At(1700000000), 0);
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(msg.data(), msg.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_TRUE(m);
  EXPECT_STREQ(g_mime_message_get_subject(m), "Уведомление, важно");
  GMimeObject* part = g_mime_message_get_mime_part(m);
  // The only part must be text/plain. Its text is read through the utf-8 charset after base64
  // decoding.
  ASSERT_TRUE(GMIME_IS_TEXT_PART(part));
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  EXPECT_EQ(std::string(text), body);
  g_free(text);
  // The message, the parser and the stream are released in the reverse order of their creation.
  g_object_unref(m);
  g_object_unref(parser);
  g_object_unref(s);
}

}  // namespace
}  // namespace helpers
