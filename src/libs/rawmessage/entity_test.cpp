/*
 * Reads raw MIME entities from strings and checks what the reading, splitting and writing code
 * hands back. Whole messages come in through Read over a string reader; multipart bodies are
 * walked with MultipartReader and NextPart, and part bodies are drained with ReadAll. Several
 * tests walk entities recursively: the Walk helper records every decoded leaf and then a re-read
 * copy written by WriteTo, and the depth test counts split levels. The last test parses the same
 * bytes with GMime and compares the parts and their decoded contents.
 */
#include "libs/rawmessage/entity.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <functional>

#include "libs/rawmessage/gmime_init.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"

namespace rawmessage {
namespace {

using osteltypes::ErrEOF;

// A failed read is recorded as a test failure, and the caller gets a default RawEntity so its own
// checks can still run.
RawEntity MustRead(const std::string& text) {
  auto e = Read(NewStringReader(text));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : RawEntity();
}

// Drains the entity's body stream, so each body can be read this way only once.
std::string Body(RawEntity& e) {
  auto b = ReadAll(*e.body);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// Exercises a preamble, a mixed-case media type, a delimiter line with trailing blanks and a tab
// that the splitter skips, a third part with no header fields and an empty body, and an epilogue
// after the closing delimiter.
const char kMixed[] =
    "From: a@example.test\r\n"
    "Content-Type: Multipart/Mixed; boundary=\"XyZ\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Type: text/plain; charset=koi8-r\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "=F0=D2=C9=D7=C5=D4\r\n"
    "--XyZ  \t\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "\r\n"
    "AAECAwQ=\r\n"
    "--XyZ\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n";

// The third case has an unterminated quote: the raw value becomes the type with no parameters, and
// no multipart reader is given. The second case shows that the type and parameter names are
// lower-cased.
TEST(RawEntity, MediaTypes) {
  struct {
    std::string header;
    std::string type;
    Params params;
    bool multipart;
  } cases[] = {
      {"Subject: x\r\n", "text/plain", {}, false},
      {"Content-Type: Multipart/Mixed; BOUNDARY=AbC\r\n",
       "multipart/mixed",
       {{"boundary", "AbC"}},
       true},
      {"Content-Type: multipart/mixed; boundary=\"open\r\n",
       "multipart/mixed; boundary=\"open",
       {},
       false},
      {"Content-Type: text/html; charset=\"UTF-8\"\r\n",
       "text/html",
       {{"charset", "UTF-8"}},
       false},
  };
  for (auto& c : cases) {
    RawEntity e = MustRead(c.header + "\r\nbody");
    EXPECT_EQ(e.media_type(), c.type);
    EXPECT_EQ(e.media_params(), c.params);
    EXPECT_EQ(e.MultipartReader() != nullptr, c.multipart) << c.header;
  }
}

// A bare LF blank line also ends the header, and the body keeps its mixed line ends. With no blank
// line at all, both fields are header and the body is empty; a field line without a colon fails
// the read.
TEST(RawEntity, BodyIsTheRestAsItStands) {
  RawEntity e = MustRead("Subject: s\n\nline 1\nline 2\r\n");
  EXPECT_EQ(Body(e), "line 1\nline 2\r\n");
  RawEntity no_blank = MustRead("Subject: s\r\nTo: t");
  EXPECT_EQ(no_blank.header.Len(), 2u);
  EXPECT_EQ(Body(no_blank), "");
  auto bad = Read(NewStringReader("Subject\r\n\r\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "message: malformed MIME header line: Subject");
}

TEST(RawEntity, SplitsPartsRaw) {
  for (bool lf_only : {false, true}) {
    std::string text = kMixed;
    // With every CR removed, the first delimiter line ends in a bare LF, so the splitter switches
    // to LF line breaks for the rest of the body.
    if (lf_only) {
      std::string t;
      for (char c : text)
        if (c != '\r') t += c;
      text = t;
    }
    RawEntity e = MustRead(text);
    auto mr = e.MultipartReader();
    ASSERT_TRUE(mr);
    auto p1 = mr->NextPart();
    ASSERT_TRUE(p1) << p1.error().Text();
    EXPECT_EQ(p1->media_type(), "text/plain");
    EXPECT_EQ(p1->depth(), 1);
    // The line break before "--XyZ" belongs to the delimiter, so the body has no trailing CRLF.
    EXPECT_EQ(Body(*p1), "=F0=D2=C9=D7=C5=D4");
    auto p2 = mr->NextPart();
    ASSERT_TRUE(p2) << p2.error().Text();
    EXPECT_EQ(p2->header.Get("content-transfer-encoding"), "base64");
    EXPECT_EQ(Body(*p2), "AAECAwQ=");
    auto p3 = mr->NextPart();
    ASSERT_TRUE(p3) << p3.error().Text();
    // A delimiter line followed directly by the empty line gives a part with zero fields.
    EXPECT_EQ(p3->header.Len(), 0u);
    EXPECT_EQ(Body(*p3), "");
    auto end = mr->NextPart();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), ErrEOF);
    EXPECT_FALSE(mr->Close());
  }
}

// NextPart drains the unread p1 before p2 starts. After that, p1's id no longer matches the
// current part, so its reads return ErrEOF, which ReadAll takes as an empty body.
TEST(RawEntity, UnreadPartsAreSkipped) {
  RawEntity e = MustRead(kMixed);
  auto mr = e.MultipartReader();
  ASSERT_TRUE(mr);
  auto p1 = mr->NextPart();
  ASSERT_TRUE(p1);
  auto p2 = mr->NextPart();  // p1 never read
  ASSERT_TRUE(p2);
  EXPECT_EQ(Body(*p2), "AAECAwQ=");
  // A stale part reads as ended.
  EXPECT_EQ(Body(*p1), "");
}

// Case one ends inside a part: the splitter turns the source's end into "unexpected EOF" for the
// body, and the following NextPart then reaches the end without a closing delimiter. Case two is
// all preamble. Case three is rejected before anything is read. Case four passes the header
// parser's error through.
TEST(RawEntity, SplitterFailures) {
  struct {
    std::string body;
    std::string boundary;
    std::string first_error;  // of the first NextPart, or of reading the first part
    bool in_body;
  } cases[] = {
      {"--b\r\nX: 1\r\n\r\ntext without end", "b", "unexpected EOF", true},
      {"no delimiter at all\r\n", "b", "multipart: NextPart: EOF", false},
      {"--b\r\n\r\nx\r\n", "", "multipart: boundary is empty", false},
      {"--b\r\nbad header line\r\n\r\nx\r\n--b--\r\n", "b",
       "message: malformed MIME header line: bad header line", false},
  };
  for (auto& c : cases) {
    std::string ct =
        c.boundary.empty() ? "multipart/mixed" : "multipart/mixed; boundary=" + c.boundary;
    RawEntity e = MustRead("Content-Type: " + ct + "\r\n\r\n" + c.body);
    auto mr = e.MultipartReader();
    ASSERT_TRUE(mr);
    auto p = mr->NextPart();
    if (!c.in_body) {
      ASSERT_FALSE(p) << c.body;
      EXPECT_EQ(p.error().Text(), c.first_error);
      continue;
    }
    ASSERT_TRUE(p);
    auto b = ReadAll(*p->body);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), c.first_error);
    auto next = mr->NextPart();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Text(), "multipart: NextPart: EOF");
  }
  // A line after a part that is no delimiter.
  RawEntity e = MustRead(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--x\r\n--b\r\n");
  auto mr = e.MultipartReader();
  auto p = mr->NextPart();
  ASSERT_TRUE(p);
  EXPECT_EQ(Body(*p), "one");
  // Next first reads the "\r\n" left before "--b--x" and then expects a delimiter. "--b--x" is
  // neither a delimiter line nor a closing one, because text follows the dashes, so it is
  // rejected.
  auto next = mr->NextPart();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "multipart: expecting a new Part; got line \"--b--x\\r\\n\"");
}

// A source that ends the way stores and connections do: with ErrEOF carrying its trace.
class TracedEndReader final : public osteltypes::Reader {
 public:
  explicit TracedEndReader(std::string data) : src_(std::move(data)) {}
  // Every failure of the inner reader, its end included, is passed through commerr::Err, so the
  // end is not the plain ErrEOF value. The walks below must still see it as the end.
  commerr::Result<size_t> Read(char* buf, size_t n) override {
    auto r = src_.Read(buf, n);
    if (!r) return commerr::Err(r.error());
    return r;
  }

 private:
  StringReader src_;
};

// Everything a reader of the message sees: each leaf decoded, then the whole copied.
std::string Walk(const std::function<std::shared_ptr<osteltypes::Reader>()>& source) {
  // Entries are "[end]" after the last part, "[text]" for an error, and "<...>" for a decoded
  // leaf. The source is opened twice because the first walk consumes the bodies.
  std::string seen;
  std::function<void(RawEntity&)> walk = [&](RawEntity& e) {
    if (auto mr = e.MultipartReader()) {
      while (true) {
        auto part = mr->NextPart();
        if (!part) {
          seen += commerr::Is(part.error(), ErrEOF) ? "[end]" : "[" + part.error().Text() + "]";
          return;
        }
        walk(*part);
      }
    }
    // A copy is taken because operator[] inserts an empty "charset" when there is none, and
    // media_params() is const.
    auto params = e.media_params();
    auto text =
        TextBodyReader(e.header.Get("Content-Transfer-Encoding"), params["charset"], e.body);
    auto all = ReadAll(*text.value);
    seen += all ? "<" + *all + ">" : "[" + all.error().Text() + "]";
  };
  auto top = Read(source());
  if (!top) return "[" + top.error().Text() + "]";
  walk(*top);
  auto again = Read(source());
  if (!again) return seen + "[" + again.error().Text() + "]";
  StringWriter copy;
  if (commerr::Error err = again->WriteTo(copy)) return seen + "[" + err.Text() + "]";
  return seen + copy.str();
}

// The cases cover a header-only message, a part without its closing delimiter, and a
// quoted-printable soft break at the very end.
TEST(RawEntity, ATracedEndOfDataIsTheEnd) {
  const std::string cases[] = {
      kMixed,
      "Subject: s\r\nTo: t",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX: 1\r\n\r\nno end",
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\nsoft=\r\nbreak=3D",
  };
  for (const std::string& text : cases) {
    std::string plain = Walk([&] { return NewStringReader(text); });
    EXPECT_EQ(Walk([&] { return std::make_shared<TracedEndReader>(text); }), plain) << text;
  }
}

// A message nested n multipart levels deep with a text leaf at the bottom.
std::string Nested(int n) {
  // The tail is prepended so closing delimiters come innermost first; for n=2 it is
  // "\r\n--b1--\r\n\r\n--b0--\r\n".
  std::string head, tail;
  for (int i = 0; i < n; ++i) {
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return head + "Content-Type: text/plain\r\n\r\nleaf" + tail;
}

// Depths 0 to 63 split, which makes 64 levels. The entity at depth 64 is still multipart/mixed but
// gets no reader, so the walk stops there.
TEST(RawEntity, NestingDepthIsCapped) {
  RawEntity e = MustRead(Nested(kMaxMimeDepth + 10));
  int levels = 0;
  std::function<void(RawEntity&)> walk = [&](RawEntity& ent) {
    auto mr = ent.MultipartReader();
    if (!mr) {
      EXPECT_TRUE(ent.depth() == kMaxMimeDepth || ent.media_type() == "text/plain");
      return;
    }
    ++levels;
    while (true) {
      auto p = mr->NextPart();
      if (!p) break;
      walk(*p);
    }
  };
  walk(e);
  EXPECT_EQ(levels, kMaxMimeDepth);

  RawEntity shallow = MustRead(Nested(3));
  levels = 0;
  walk(shallow);
  EXPECT_EQ(levels, 3);
}

TEST(RawEntity, WriteToKeepsRawFieldsAndBody) {
  // The output uses CRLF for header lines, including the fold, while the body's LF and byte 0xff
  // pass through untouched. The old MIME-Version is dropped and "MIME-Version: 1.0" goes first.
  RawEntity e = MustRead("Subject: folded\n subject\nMIME-Version: 2.0\nX-A: 1\n\nbody \xff\n");
  StringWriter w;
  ASSERT_FALSE(e.WriteTo(w));
  EXPECT_EQ(w.str(),
            "MIME-Version: 1.0\r\nSubject: folded\r\n subject\r\nX-A: 1\r\n\r\nbody \xff\n");
  // The entity itself is unchanged.
  EXPECT_EQ(e.header.Get("MIME-Version"), "2.0");

  RawEntity m = MustRead(kMixed);
  StringWriter mw;
  ASSERT_FALSE(m.WriteTo(mw));
  std::string expected = kMixed;
  // 33 is the length of "Content-Transfer-Encoding: 7bit\r\n", which the writer removes from a
  // multipart header.
  expected.erase(expected.find("Content-Transfer-Encoding: 7bit\r\n"), 33);
  EXPECT_EQ(mw.str(), "MIME-Version: 1.0\r\n" + expected);
}

// A random boundary is 30 bytes written as hex, so it is 60 characters. Each writer draws a new
// one, and the entity's own header stays without MIME-Version.
TEST(RawEntity, WriterInventsAMissingBoundary) {
  RawEntity e = MustRead("Content-Type: multipart/alternative\r\nX: y\r\n\r\nbody");
  StringWriter w;
  auto ew = CreateWriter(w, e.header);
  ASSERT_TRUE(ew);
  const std::string& b = (*ew)->boundary();
  EXPECT_GE(b.size(), 30u);
  EXPECT_LE(b.size(), 70u);  // RFC 2046 limit
  // The new Content-Type is folded like any added field.
  EXPECT_EQ(w.str(), "Content-Type: multipart/alternative;\r\n boundary=" + b +
                         "\r\nMIME-Version: 1.0\r\nX: y\r\n\r\n");
  StringWriter w2;
  auto ew2 = CreateWriter(w2, e.header);
  ASSERT_TRUE(ew2);
  EXPECT_NE((*ew2)->boundary(), b);
  EXPECT_FALSE(e.header.Has("MIME-Version"));
}

// GMime, parsing the same bytes, finds the same parts with the same decoded contents.
TEST(RawEntity, AgreesWithGMime) {
  EnsureGMime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(kMixed, sizeof kMixed - 1);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_TRUE(msg);
  auto* mp = GMIME_MULTIPART(g_mime_message_get_mime_part(msg));
  int count = g_mime_multipart_get_count(mp);

  RawEntity e = MustRead(kMixed);
  auto mr = e.MultipartReader();
  int i = 0;
  for (;; ++i) {
    auto p = mr->NextPart();
    if (!p) break;
    ASSERT_LT(i, count);
    GMimeObject* gp = g_mime_multipart_get_part(mp, i);
    GMimeContentType* ct = g_mime_object_get_content_type(gp);
    std::string gtype = std::string(g_mime_content_type_get_media_type(ct)) + "/" +
                        g_mime_content_type_get_media_subtype(ct);
    EXPECT_EQ(p->media_type(), gtype);
    if (!GMIME_IS_PART(gp) || !g_mime_part_get_content(GMIME_PART(gp))) continue;
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(gp)), out);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string gbody(reinterpret_cast<char*>(arr->data), arr->len);
    g_object_unref(out);
    auto dec = TextBodyReader(p->header.Get("Content-Transfer-Encoding"), "utf-8", p->body);
    ASSERT_FALSE(dec.err);
    auto ours = ReadAll(*dec.value);
    ASSERT_TRUE(ours);
    while (!gbody.empty() && (gbody.back() == '\n' || gbody.back() == '\r')) gbody.pop_back();
    EXPECT_EQ(*ours, gbody) << i;
  }
  // Both parsers must find the same number of parts.
  EXPECT_EQ(i, count);
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace
}  // namespace rawmessage
