#include "libs/ostelfuncs/text_decoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/io.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"

namespace ostelfuncs {
namespace {

std::string FromUtf8(const char* to, const std::string& s) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(s.size() * 4, '\0');
  char* in = const_cast<char*>(s.data());
  size_t il = s.size(), ol = out.size();
  char* o = out.data();
  iconv(cd, &in, &il, &o, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

const std::string kRussian =
    "Здравствуйте! Это тестовое письмо на русском языке, чтобы проверить кодировку. ";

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
  std::string in = std::string("abc\0def ", 8) + kRussian + "\xff\xfe tail \xd0";
  auto r = ToUtf8(in);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.charset, "UTF-8");
  EXPECT_EQ(r.text, "abcdef " + kRussian + " tail ");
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

// The message view a storage builds on the raw entity, as far as these tests need it.
class View final : public osteltypes::ImapMessage {
 public:
  explicit View(rawmessage::RawEntity e) : e_(std::move(e)) {}

  commerr::Error Close() override { return {}; }
  std::string GetAsBytes() override {
    rawmessage::StringWriter w;
    (void)e_.WriteTo(w);
    return w.str();
  }
  commerr::Result<std::string> GetBody() override { return rawmessage::ReadAll(*e_.body); }
  commerr::Result<std::string> GetDecodedText() override {
    if (!e_.media_type().starts_with("text/")) return commerr::Err(commerr::New("not a text"));
    std::string enc = "7bit";
    auto it = e_.header.FieldsByKey("Content-Transfer-Encoding");
    while (it->Next()) enc = it->Value();
    std::string charset = "us-ascii";
    if (auto p = e_.media_params().find("charset"); p != e_.media_params().end())
      charset = p->second;
    auto r = rawmessage::TextBodyReader(enc, charset, e_.body);
    if (r.err) return commerr::Err(commerr::New("read body text failed: " + r.err.Text()));
    auto all = rawmessage::ReadAll(*r.value);
    if (!all) return commerr::Err(commerr::New("read body text failed: " + all.error().Text()));
    return *all;
  }
  std::shared_ptr<osteltypes::ImapMessageHeader> GetHeader() override {
    return std::make_shared<HeaderView>(&e_.header);
  }
  std::optional<osteltypes::ImapMsgInfo> GetInfo() override { return info_; }
  std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>&) override {
    return nullptr;
  }
  bool IsMultipart() override { return e_.media_type().starts_with("multipart/"); }
  std::shared_ptr<osteltypes::ImapMessageMultipartReader> MultipartReader() override {
    auto mr = e_.MultipartReader();
    if (!mr) return nullptr;
    return std::make_shared<Parts>(std::move(mr));
  }
  commerr::Result<int64_t> SeekBody(int64_t, int) override {
    return commerr::Err(commerr::New("not seekable"));
  }
  void SetInfo(const osteltypes::ImapMsgInfo& info) override { info_ = info; }

 private:
  class HeaderView final : public osteltypes::ImapMessageHeader {
   public:
    explicit HeaderView(rawmessage::Header* h) : h_(h) {}
    osteltypes::ValueAndError<osteltypes::MediaType> ContentType() override {
      return h_->ContentType();
    }
    std::unique_ptr<osteltypes::ImapMessageHeaderFields> FieldsByKey(
        const std::string& n) override {
      return h_->FieldsByKey(n);
    }
    std::string Get(const std::string& n) override { return h_->Get(n); }
    std::unique_ptr<osteltypes::ImapMessageHeaderFields> GetFields() override {
      return h_->Fields();
    }
    std::string Text(const std::string& n) override { return h_->Text(n); }

   private:
    rawmessage::Header* h_;
  };
  class Parts final : public osteltypes::ImapMessageMultipartReader {
   public:
    explicit Parts(std::unique_ptr<rawmessage::MultipartReader> mr) : mr_(std::move(mr)) {}
    commerr::Result<std::shared_ptr<ImapMessage>> NextPart() override {
      auto p = mr_->NextPart();
      if (!p) return commerr::Unexpected(p.error());
      return std::shared_ptr<ImapMessage>(std::make_shared<View>(std::move(*p)));
    }

   private:
    std::unique_ptr<rawmessage::MultipartReader> mr_;
  };

  rawmessage::RawEntity e_;
  std::optional<osteltypes::ImapMsgInfo> info_;
};

View MakeView(const std::string& msg) {
  auto e = rawmessage::Read(rawmessage::NewStringReader(msg));
  EXPECT_TRUE(e) << e.error().Text();
  return View(std::move(*e));
}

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
  for (auto& c : cases) {
    View v = MakeView(c.msg);
    EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v), c.want) << c.msg;
  }
}

TEST(MsgDecodedTextParts, FailuresAreLogged) {
  journal::ScopedCapture cap;
  View v = MakeView("Content-Type: image/png\r\n\r\n\x89PNG");
  EXPECT_TRUE(MsgDecodedTextParts(DebugContext(), v).empty());
  EXPECT_TRUE(cap.sink().HasSubstr("[DEBUG] GetDecodedText failed: not a text"));
  EXPECT_TRUE(cap.sink().HasSubstr("TRACE:"));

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
  View v = MakeView(msg);
  EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v),
            (std::vector<std::string>{"first", "inline", "capital", "last wins"}));
}

TEST(MsgDecodedTextParts, DamagedStructureEndsTheList) {
  View v = MakeView(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
      "--b\r\nbroken header\r\n\r\ntwo\r\n--b--\r\n");
  EXPECT_EQ(MsgDecodedTextParts(ctx::Background(), v), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace ostelfuncs
