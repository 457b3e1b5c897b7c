// What the tests and benchmarks of decoded text build their messages with: samples in a
// legacy charset, and the read-only message view a storage builds on the raw entity, as far
// as text decoding needs it.
#pragma once

#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/osteltypes/imap.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"

namespace rawmessage::testing {

// s converted from UTF-8 to the charset to (an iconv name).
inline std::string FromUtf8(const char* to, const std::string& s) {
  // The output buffer allows four bytes per input byte, and the string is then cut to what iconv
  // wrote, using ol, the space left over.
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

// The message view over a parsed entity: its header, body, decoded text and parts; it has
// no source to seek, and keeps an info it is given.
class EntityView final : public osteltypes::ImapMessage {
 public:
  explicit EntityView(rawmessage::RawEntity e) : e_(std::move(e)) {}

  commerr::Error Close() override { return {}; }
  // The bytes are the entity as WriteTo serializes it.
  std::string GetAsBytes() override {
    rawmessage::StringWriter w;
    (void)e_.WriteTo(w);
    return w.str();
  }
  // Reads the body stream to its end, so a second call returns only what is left, an empty string
  // after a full read.
  commerr::Result<std::string> GetBody() override { return rawmessage::ReadAll(*e_.body); }
  commerr::Result<std::string> GetDecodedText() override {
    // Defaults are 7bit and us-ascii. Each later Content-Transfer-Encoding field overrides the
    // earlier ones, so the last one is used.
    if (!e_.media_type().starts_with("text/")) return commerr::Err(commerr::New("not a text"));
    std::string enc = "7bit";
    auto it = e_.header.FieldsByKey("Content-Transfer-Encoding");
    while (it->Next()) enc = it->Value();
    std::string charset = "us-ascii";
    if (auto p = e_.media_params().find("charset"); p != e_.media_params().end())
      charset = p->second;
    auto r = rawmessage::TextBodyReader(enc, charset, e_.body);
    // Errors of both steps carry the "read body text failed: " prefix that the decoded-text tests
    // expect from a stored view.
    if (r.err) return commerr::Err(commerr::New("read body text failed: " + r.err.Text()));
    auto all = rawmessage::ReadAll(*r.value);
    if (!all) return commerr::Err(commerr::New("read body text failed: " + all.error().Text()));
    return *all;
  }
  std::shared_ptr<osteltypes::ImapMessageHeader> GetHeader() override {
    // The header view holds a raw pointer to e_.header, so it is usable only while this EntityView
    // lives.
    return std::make_shared<HeaderView>(&e_.header);
  }
  std::optional<osteltypes::ImapMsgInfo> GetInfo() override { return info_; }
  // With no source to seek, lookup by section number always gives nullptr, and parts are reached
  // only through MultipartReader.
  std::shared_ptr<osteltypes::ImapMessage> GetPartBySectionNum(const std::vector<int>&) override {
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
    commerr::Result<std::shared_ptr<osteltypes::ImapMessage>> NextPart() override {
      auto p = mr_->NextPart();
      if (!p) return commerr::Unexpected(p.error());
      // Each part becomes a new EntityView that starts without info; the info set on this view is
      // not passed on.
      return std::shared_ptr<osteltypes::ImapMessage>(std::make_shared<EntityView>(std::move(*p)));
    }

   private:
    std::unique_ptr<rawmessage::MultipartReader> mr_;
  };

  rawmessage::RawEntity e_;
  std::optional<osteltypes::ImapMsgInfo> info_;
};

}  // namespace rawmessage::testing
