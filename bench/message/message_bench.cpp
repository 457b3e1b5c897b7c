// Header parsing and decoded-text extraction on real-shaped messages (plain, multipart
// with attachments, Cyrillic in cp1251, koi8-r, base64 and quoted-printable), in bytes per
// second. GMime parsing the same messages runs beside as the peer the figures are read
// against.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/ostelfuncs/text_decoding.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/gmime_init.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/testing/text_messages.h"
#include "libs/rawmessage/text_body.h"

namespace {

using rawmessage::testing::FromUtf8;

// Encodes s as standard base64 and then cuts the result into lines of 76 characters, each ending
// in CRLF, the shape a mail body carries; the last line may be shorter.
std::string Base64Lines(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b;
  size_t i = 0;
  // Each full group of 3 bytes is packed into 24 bits, which give four 6-bit indexes into t.
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    b += t[v >> 18], b += t[(v >> 12) & 63], b += t[(v >> 6) & 63], b += t[v & 63];
  }
  // One or two bytes left over give two or three characters, padded with "=" to four. For a 4-byte
  // input, one full group and then one leftover byte give 8 characters, the last two "==".
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    b += t[v >> 18], b += t[(v >> 12) & 63], b += "==";
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    b += t[v >> 18], b += t[(v >> 12) & 63], b += t[(v >> 6) & 63], b += '=';
  }
  std::string out;
  // substr clamps at the end of the string, so the final short piece gets its CRLF too; an empty
  // input gives an empty output.
  for (size_t k = 0; k < b.size(); k += 76) out += b.substr(k, 76) + "\r\n";
  return out;
}

// Quoted-printable of s: each "\n" becomes a hard CRLF break, printable ASCII other than "=" and
// the space pass unchanged, and every other byte becomes "=XX" in upper-case hex.
std::string QuotedPrintable(const std::string& s) {
  std::string out;
  size_t col = 0;
  for (unsigned char c : s) {
    std::string piece;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ')
      piece = std::string(1, c);
    else
      piece = fmt::format("={:02X}", c);
    // A soft break "=\r\n" goes in before any piece that would take the line past 75 characters,
    // so with the "=" no line exceeds 76, and an "=XX" piece is never split across lines.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

// The header block every sample starts with: six Received traces numbered 1 to 6 through the
// format index, a DKIM-Signature, encoded-word From and Subject (the Subject folded onto a second
// line), Date, Message-ID and MIME-Version. It ends without the blank line, so each sample appends
// its own Content-Type and the CRLF that closes the header.
std::string TraceHeader() {
  std::string h;
  for (int i = 0; i < 6; ++i)
    h += fmt::format(
        "Received: from mx{0}.example.test (mx{0}.example.test [192.0.2.{0}])\r\n"
        "\tby relay.example.test with ESMTPS id 4Q{0}x; Mon, 12 Feb 2024 10:0{0}:00 +0300\r\n",
        i + 1);
  h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=sel;\r\n"
       "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
       "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\r\n"
       "From: =?utf-8?b?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.test>\r\n"
       "To: team@example.test\r\n"
       "Subject: =?utf-8?q?=D0=9E=D1=82=D1=87=D1=91=D1=82_=D0=B7=D0=B0_=D0=BD=D0=B5?=\r\n"
       " =?utf-8?q?=D0=B4=D0=B5=D0=BB=D1=8E?=\r\n"
       "Date: Mon, 12 Feb 2024 10:00:00 +0300\r\n"
       "Message-ID: <1707721200.1-abc@example.test>\r\n"
       "MIME-Version: 1.0\r\n";
  return h;
}

// Both texts end in a bare "\n"; QuotedPrintable turns it into CRLF, while the other samples carry
// it as it is.
const std::string kRu =
    "Добрый день, коллеги! Направляю отчёт о проделанной работе за прошедшую неделю. "
    "Все задачи выполнены в срок, замечаний от заказчика не поступало.\n";
const std::string kEn =
    "Hello team, please find the weekly report below. All tasks were completed on time and "
    "the customer raised no issues.\n";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Sample {
  const char* name;
  std::string bytes;
};

// Built once on first use. The order of the entries is the benchmark argument, from 0 for plain to
// 4 for multipart_attachments, as AllSamples registers them.
const std::vector<Sample>& Corpus() {
  static const std::vector<Sample> c = [] {
    std::vector<Sample> v;
    std::string attachment;
    // 48 KB of varied byte values, which go through Base64Lines as the PDF attachment.
    for (int i = 0; i < 48 * 1024; ++i) attachment += static_cast<char>((i * 7919) & 0xFF);
    v.push_back({"plain", TraceHeader() + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                              Repeat(kEn, 20)});
    v.push_back({"cp1251_8bit", TraceHeader() +
                                    "Content-Type: text/plain; charset=windows-1251\r\n"
                                    "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                                    FromUtf8("CP1251", Repeat(kRu, 20))});
    v.push_back({"koi8r_qp", TraceHeader() +
                                 "Content-Type: text/plain; charset=koi8-r\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                 QuotedPrintable(FromUtf8("KOI8-R", Repeat(kRu, 20)))});
    v.push_back({"utf8_base64", TraceHeader() +
                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                                    Base64Lines(Repeat(kRu, 20))});
    // A top-level multipart/mixed holding a nested multipart/alternative (base64 UTF-8 text and
    // quoted-printable cp1251 HTML), an 8bit koi8-r part, a base64 PDF attachment and a UTF-8 text
    // attachment.
    v.push_back({"multipart_attachments",
                 TraceHeader() + "Content-Type: multipart/mixed; boundary=\"=_outer\"\r\n\r\n" +
                     "--=_outer\r\nContent-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n"
                     "--=_alt\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     Base64Lines(Repeat(kRu, 10)) +
                     "--=_alt\r\nContent-Type: text/html; charset=windows-1251\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                     QuotedPrintable(FromUtf8("CP1251", "<p>" + Repeat(kRu, 10) + "</p>")) +
                     "\r\n--=_alt--\r\n"
                     "--=_outer\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                     FromUtf8("KOI8-R", Repeat(kRu, 5)) +
                     "\r\n--=_outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                     "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     Base64Lines(attachment) +
                     "--=_outer\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n" +
                     Repeat(kRu, 5) + "\r\n--=_outer--\r\n"});
    return v;
  }();
  return c;
}

// Length of the header including the blank line that ends it; every corpus sample has one.
size_t HeaderSize(const std::string& m) { return m.find("\r\n\r\n") + 4; }

// A read-only message view over the raw entity, as a storage builds one.
using View = rawmessage::testing::EntityView;

// The values the field iterator hands out are summed so the work cannot be dropped. Throughput
// counts header bytes only, to match BM_GMimeHeaderParse.
void BM_HeaderParse(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    auto e = rawmessage::Read(std::make_shared<rawmessage::ViewReader>(s.bytes));
    auto it = e->header.Fields();
    size_t n = 0;
    while (it->Next()) n += it->Text().value.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(s.name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(HeaderSize(s.bytes)));
}

void BM_GMimeHeaderParse(benchmark::State& state) {
  rawmessage::EnsureGMime();
  const Sample& s = Corpus()[state.range(0)];
  // Only the header is handed to GMime, so it never parses the body.
  std::string head = s.bytes.substr(0, HeaderSize(s.bytes));
  for (auto _ : state) {
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(head.data(), head.size());
    GMimeParser* p = g_mime_parser_new_with_stream(st);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(m));
    size_t n = 0;
    // Each value goes through g_mime_utils_header_decode_text, which decodes encoded words, and
    // the string it returns is freed each time.
    for (int i = 0; i < g_mime_header_list_get_count(hl); ++i) {
      char* v = g_mime_utils_header_decode_text(
          nullptr, g_mime_header_get_value(g_mime_header_list_get_header_at(hl, i)));
      n += strlen(v);
      g_free(v);
    }
    benchmark::DoNotOptimize(n);
    // The objects are released in the reverse of the order they were made: message, parser, then
    // stream.
    g_object_unref(m);
    g_object_unref(p);
    g_object_unref(st);
  }
  state.SetLabel(s.name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(head.size()));
}

// Each iteration reads the message anew and moves the entity into a view, so parsing is counted
// together with extraction; the bytes counted are the whole message.
void BM_DecodedText(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  ctx::Context c;
  for (auto _ : state) {
    auto e = rawmessage::Read(std::make_shared<rawmessage::ViewReader>(s.bytes));
    View v(std::move(*e));
    auto parts = ostelfuncs::MsgDecodedTextParts(c, v);
    benchmark::DoNotOptimize(parts);
  }
  state.SetLabel(s.name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
}

// The peer: GMime parses the whole message and hands out each direct text part's text.
void BM_GMimeDecodedText(benchmark::State& state) {
  rawmessage::EnsureGMime();
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(s.bytes.data(), s.bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(st);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    GMimeObject* top = g_mime_message_get_mime_part(m);
    std::vector<GMimeObject*> parts;
    // Only the direct children of the top part are looked at. A nested multipart, such as the
    // alternative in multipart_attachments, is not a text part, so its texts are skipped.
    if (GMIME_IS_MULTIPART(top)) {
      for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(top)); ++i)
        parts.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(top), i));
    } else {
      parts.push_back(top);
    }
    size_t n = 0;
    for (GMimeObject* o : parts) {
      if (!GMIME_IS_TEXT_PART(o)) continue;
      const char* d = g_mime_object_get_disposition(o);
      // Parts whose disposition contains "attachment" are left out.
      if (d && strstr(d, "attachment")) continue;
      char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
      if (t) n += strlen(t);
      g_free(t);
    }
    benchmark::DoNotOptimize(n);
    g_object_unref(m);
    g_object_unref(p);
    g_object_unref(st);
  }
  state.SetLabel(s.name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
}

void BM_ToUtf8(benchmark::State& state) {
  static const std::string cp1251 = FromUtf8("CP1251", Repeat(kRu, 40));
  static const std::string koi8 = FromUtf8("KOI8-R", Repeat(kRu, 40));
  // Argument 0 picks the cp1251 text and any other value the koi8-r one; both hold 40 copies of
  // kRu.
  const std::string& in = state.range(0) == 0 ? cp1251 : koi8;
  for (auto _ : state) benchmark::DoNotOptimize(ostelfuncs::ToUtf8(in));
  state.SetLabel(state.range(0) == 0 ? "cp1251" : "koi8-r");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// Registers one run per corpus entry, with its index as the argument.
void AllSamples(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < Corpus().size(); ++i) b->Arg(int64_t(i));
}

BENCHMARK(BM_HeaderParse)->Apply(AllSamples);
BENCHMARK(BM_GMimeHeaderParse)->Apply(AllSamples);
BENCHMARK(BM_DecodedText)->Apply(AllSamples);
BENCHMARK(BM_GMimeDecodedText)->Apply(AllSamples);
BENCHMARK(BM_ToUtf8)->Arg(0)->Arg(1);

}  // namespace
