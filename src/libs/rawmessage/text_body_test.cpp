/*
 * Tests the text body decoder with readers that hand out data in small pieces or fail partway, and
 * tests ReadAll's handling of the end of a stream and the charset lookup tables. Decode builds a
 * decoder over a TrickleReader and reads it to the end. Failures are checked both for the value
 * handed back and for the error text.
 */
#include "libs/rawmessage/text_body.h"

#include <gtest/gtest.h>

#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/streams.h"

namespace rawmessage {
namespace {

// Hands out its data a few bytes at a time, so decoders see sequences split across reads.
class TrickleReader final : public osteltypes::Reader {
 public:
  TrickleReader(std::string d, size_t step) : d_(std::move(d)), step_(step) {}
  // Once every byte is handed out, each later call returns ErrEOF.
  commerr::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= d_.size()) return commerr::Unexpected(osteltypes::ErrEOF);
    // A read never passes n, the step or the bytes that are left, so a step of 1 gives exactly one
    // byte per call.
    size_t k = std::min({n, step_, d_.size() - pos_});
    std::copy_n(d_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t step_, pos_ = 0;
};

// The default step of 4096 usually hands over a whole test body in one read. Returning "" after a
// reported failure keeps one bad case from stopping the table.
std::string Decode(const std::string& enc, const std::string& cs, const std::string& body,
                   size_t step = 4096) {
  auto r = TextBodyReader(enc, cs, std::make_shared<TrickleReader>(body, step));
  EXPECT_FALSE(r.err) << enc << " " << cs << ": " << r.err.Text();
  if (r.err) return "";
  auto all = ReadAll(*r.value);
  EXPECT_TRUE(all);
  return all ? *all : "";
}

// Cases mix the case of encoding names and charset labels of several kinds. The quoted-printable
// case ends a line with "=\r\n", a soft break that joins "=C5=D4 " to "mir".
TEST(TextBodyReader, DecodesTransferEncodingAndCharset) {
  struct {
    std::string enc, cs, body, want;
  } cases[] = {
      {"BASE64", "UTF-8", "0J/RgNC4\r\n0LLQtdGC\r\n", "Привет"},
      {"base64", "us-ascii", "aGVs\nbG8=", "hello"},
      {"quoted-printable", "koi8-r", "=F0=D2=C9=D7=C5=D4 =\r\nmir", "Привет mir"},
      {"Quoted-Printable", "windows-1251", "=CF=F0=E8=E2=E5=F2", "Привет"},
      {"8bit", "cp1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},  // a WHATWG label
      {"", "KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"7bit", "iso-8859-1", "caf\xe9", "café"},
      {"binary", "latin1", "caf\xe9", "café"},   // a registered alias
      {"7bit", "isolatin1", "caf\xe9", "café"},  // "cs" + name
      {"7bit", "utf-16le", std::string("h\0i\0", 4), "hi"},
      {"7bit", "iso-2022-jp", "\x1b$B$3$s\x1b(B", "こん"},
      {"7bit", "gb2312", "\xc4\xe3\xba\xc3", "你好"},
      {"7bit", "replacement", "anything", "\xef\xbf\xbd"},
      {"7bit", "x-user-defined", "a\x80", "a\xef\x9e\x80"},
      {"7bit", "utf-8", "not \xff checked", "not \xff checked"},
      // A byte the charset lacks becomes U+FFFD; an incomplete sequence at the end too.
      {"7bit", "shift_jis", "a\x82", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.enc, c.cs, c.body), c.want) << c.enc << " " << c.cs;
    // With one byte per read, every base64 group, escape of the form "=XX" and multibyte sequence
    // arrives split across reads.
    EXPECT_EQ(Decode(c.enc, c.cs, c.body, 1), c.want) << c.enc << " " << c.cs << " trickled";
  }
}

// The repeated unit is 7 bytes and the step is 1000, so reads end in the middle of a unit. The
// expected output is 3000 copies of a 13-byte UTF-8 unit, 39000 bytes in all.
TEST(TextBodyReader, LongCyrillicTextStreams) {
  std::string cp1251, want;
  for (int i = 0; i < 3000; ++i) {
    cp1251 += "\xcf\xf0\xe8\xe2\xe5\xf2 ";
    want += "Привет ";
  }
  EXPECT_EQ(Decode("8bit", "windows-1251", cp1251, 1000), want);
}

// The failing result must be the very same reader object as body, and it must still be unread.
TEST(TextBodyReader, FailuresHandBackTheStream) {
  auto body = NewStringReader("raw bytes");
  auto r = TextBodyReader("x-uuencode", "utf-8", body);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "unhandled encoding \"x-uuencode\"");
  EXPECT_EQ(r.value, body);
  EXPECT_EQ(*ReadAll(*r.value), "raw bytes");

  auto body2 = NewStringReader("raw");
  // The encoding is valid here, so this checks that a charset failure also discards the base64
  // layer and returns body2.
  r = TextBodyReader("base64", "x-no-such", body2);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "charset \"x-no-such\": unsupported charset");
  EXPECT_EQ(r.value, body2);

  // An encoding name with control and unprintable characters is shown escaped.
  r = TextBodyReader("x-\a\xe2\x80\x8b", "utf-8", NewStringReader("raw"));
  EXPECT_EQ(r.err.Text(), "unhandled encoding \"x-\\a\\u200b\"");
}

// Hands out its data in one read, then fails.
class BrokenReader final : public osteltypes::Reader {
 public:
  // The first read hands out up to n bytes of d; once d is empty every read returns err, so the
  // failure repeats.
  BrokenReader(std::string d, commerr::Error err) : d_(std::move(d)), err_(err) {}
  commerr::Result<size_t> Read(char* buf, size_t n) override {
    if (d_.empty()) return commerr::Unexpected(err_);
    size_t k = std::min(n, d_.size());
    std::copy_n(d_.data(), k, buf);
    d_.erase(0, k);
    return k;
  }

 private:
  std::string d_;
  commerr::Error err_;
};

// The decoders must hand out all the text they have before the source error reaches the caller,
// and they must keep returning that same error afterwards.
TEST(TextBodyReader, SourceFailureComesAfterTheDecodedRest) {
  const auto broken = commerr::New("disk gone");
  struct {
    std::string enc, cs, body, want;
  } cases[] = {
      {"base64", "utf-8", "aGVsbG8=", "hello"},
      {"7bit", "windows-1251", "\xcf\xf0\xe8", "При"},  // through iconv
      {"base64", "koi8-r", "8NLJ", "При"},              // both decoders
      {"7bit", "shift_jis", "a\x82", "a\xef\xbf\xbd"},  // held-back byte flushed
  };
  for (const auto& c : cases) {
    auto r = TextBodyReader(c.enc, c.cs, std::make_shared<BrokenReader>(c.body, broken));
    ASSERT_FALSE(r.err) << c.enc << " " << c.cs;
    std::string got;
    // A 64-byte buffer holds each whole test body, so the data arrives in one read and the failure
    // comes on the next one.
    char buf[64];
    commerr::Error err;
    for (;;) {
      auto n = r.value->Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.want) << c.enc << " " << c.cs;
    EXPECT_EQ(err, broken) << c.enc << " " << c.cs;
    auto again = r.value->Read(buf, sizeof buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), broken) << "the failure sticks";
  }
}

// ReadAll must treat ErrEOF as the normal end even when it is wrapped by Trace, and it must return
// any other error as it is.
TEST(ReadAll, EndsAtTheEndTracedOrNot) {
  const auto broken = commerr::New("disk gone");
  const struct {
    commerr::Error end;
    bool ok;
  } cases[] = {{ErrEOF, true}, {commerr::Trace(ErrEOF), true}, {broken, false}};
  for (const auto& c : cases) {
    BrokenReader r("body", c.end);
    auto all = ReadAll(r);
    ASSERT_EQ(bool(all), c.ok) << c.end.Text();
    if (c.ok) {
      EXPECT_EQ(*all, "body");
    } else {
      EXPECT_EQ(all.error(), broken);
    }
  }
}

TEST(Charsets, Lookup) {
  const char* found[] = {
      "big5",        "EUC-JP",      "gbk",       "GB2312",       "iso-2022-jp",
      "ISO-8859-16", "koi8-r",      "shift_jis", "windows-1250", "Windows-1252",
      "cp1251",      "csISOLatin2", "l1",        "  koi8  ",     "x-mac-cyrillic",
      "ibm866"};
  for (const char* n : found) EXPECT_TRUE(FindCharset(n)) << n;
  // The empty label and a bare "cs" prefix must not match anything, while the padded "  koi8  " in
  // the found list must match.
  for (const char* n : {"", "x-unknown", "utf-9", "cs"}) EXPECT_FALSE(FindCharset(n)) << n;
  // A WHATWG label maps ASCII and Latin-1 names to windows-1252.
  auto w = FindWhatwgEncoding("ASCII");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->iconv_name, "CP1252");
  EXPECT_FALSE(FindWhatwgEncoding("mac-cyrillic"));
  // Every iconv name in the tables opens.
  for (const char* n : found) {
    auto cs = FindCharset(n);
    auto conv = ConvertToUtf8(*cs, "abc");
    ASSERT_TRUE(conv) << n << ": " << conv.error().Text();
    EXPECT_EQ(*conv, "abc") << n;
  }
}

}  // namespace
}  // namespace rawmessage
