/*
 * Wraps a parsed rawmessage entity in the ImapMessage interface that the IMAP side reads.
 * rawRfc822message answers body, decoded-text, header and part requests from the shared entity.
 * rawRfc822header forwards each header call to that entity. rawRfc822multipartReader turns each
 * next MIME part into a new view. Part views are built through NewMessageView with no file, so
 * Close and SeekBody on them return ErrInvalidArgument. Only the view that holds the file can
 * close or seek it.
 */
#include "plugins/modules/mailstorage/maildir/message_view.h"

#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"
#include "plugins/modules/mailstorage/maildir/file_rw.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;
using osteltypes::ImapMessage;
using osteltypes::ImapMsgInfo;

// Returned by GetDecodedText when the Content-Type does not start with "text/".
const Error ErrNotAText = commerr::New("not a text");

namespace {

// The file layer's answer for a view that has no file.
const Error ErrInvalidArgument = commerr::New("invalid argument");

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Every method forwards to the entity's own header. Holding the entity by shared_ptr lets the
// returned header outlive the message view it came from.
class rawRfc822header final : public osteltypes::ImapMessageHeader {
 public:
  explicit rawRfc822header(std::shared_ptr<rawmessage::RawEntity> e) : e_(std::move(e)) {}
  osteltypes::ValueAndError<osteltypes::MediaType> ContentType() override {
    return e_->header.ContentType();
  }
  std::unique_ptr<osteltypes::ImapMessageHeaderFields> FieldsByKey(
      const std::string& name) override {
    return e_->header.FieldsByKey(name);
  }
  std::string Get(const std::string& name) override { return e_->header.Get(name); }
  std::unique_ptr<osteltypes::ImapMessageHeaderFields> GetFields() override {
    return e_->header.Fields();
  }
  std::string Text(const std::string& name) override { return e_->header.Text(name); }

 private:
  // Keeps the entity, whose header the field iterators refer to, alive.
  std::shared_ptr<rawmessage::RawEntity> e_;
};

// Each NextPart call reads one more part from the wrapped reader and wraps it in a file-less view
// that carries the parent's info. A read error, including the reader's end of parts, is passed
// back unchanged.
class rawRfc822multipartReader final : public osteltypes::ImapMessageMultipartReader {
 public:
  rawRfc822multipartReader(ImapMsgInfo info, std::shared_ptr<rawmessage::RawEntity> parent,
                           std::unique_ptr<rawmessage::MultipartReader> reader)
      : info_(std::move(info)), parent_(std::move(parent)), reader_(std::move(reader)) {}
  Result<std::shared_ptr<ImapMessage>> NextPart() override {
    auto part = reader_->NextPart();
    if (!part) return commerr::Unexpected(part.error());
    return NewMessageView(info_, std::make_shared<rawmessage::RawEntity>(std::move(*part)),
                          nullptr);
  }

 private:
  ImapMsgInfo info_;
  // Never read. Holding it keeps the parent entity alive for as long as reader_ reads its parts.
  std::shared_ptr<rawmessage::RawEntity> parent_;
  std::unique_ptr<rawmessage::MultipartReader> reader_;
};

class rawRfc822message final : public ImapMessage {
 public:
  rawRfc822message(ImapMsgInfo info, std::shared_ptr<rawmessage::RawEntity> msg,
                   std::shared_ptr<fileReaderWriter> fp)
      : info_(std::move(info)), msg_(std::move(msg)), fp_(std::move(fp)) {}

  Error Close() override {
    if (!fp_) return ErrInvalidArgument;
    return fp_->Close();
  }
  // Serializes the entity again rather than returning the stored file's bytes.
  std::string GetAsBytes() override {
    rawmessage::StringWriter w;
    (void)msg_->WriteTo(w);  // a string writer never fails
    return std::move(w.str());
  }
  Result<std::string> GetBody() override {
    if (!msg_->body) return std::string();
    return rawmessage::ReadAll(*msg_->body);
  }
  // With no Content-Transfer-Encoding header, "7bit" is used. With several such headers, the last
  // one wins. Without a charset parameter, "us-ascii" is used. For example, "text/plain;
  // charset=utf-8" with a "base64" header is decoded as base64 and then as utf-8.
  Result<std::string> GetDecodedText() override {
    auto ct = msg_->header.ContentType();
    if (!StartsWith(ct.value.type, "text/")) return commerr::Err(ErrNotAText);
    auto encodings = msg_->header.Values("Content-Transfer-Encoding");
    std::string cte = encodings.empty() ? "7bit" : encodings.back();
    auto cs = ct.value.params.find("charset");
    std::string charset = cs == ct.value.params.end() ? "us-ascii" : cs->second;
    auto reader = rawmessage::TextBodyReader(cte, charset, msg_->body);
    // A decoder failure goes back as the decoder gave it.
    if (reader.err) return commerr::Unexpected(reader.err);
    return rawmessage::ReadAll(*reader.value);
  }
  std::shared_ptr<osteltypes::ImapMessageHeader> GetHeader() override {
    return std::make_shared<rawRfc822header>(msg_);
  }
  std::optional<ImapMsgInfo> GetInfo() override { return info_; }
  // Section numbers are 1-based. For each number n, a fresh multipart reader is opened on the
  // current entity and n parts are read, keeping the last one. A number of 0 or below counts as 1.
  // For example, {2,1} selects the first part inside the second part. An empty list gives a view
  // of the whole message. The result is null when an entity on the way is not multipart or has too
  // few parts.
  std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>& nums) override {
    std::shared_ptr<rawmessage::RawEntity> e = msg_;
    for (int n : nums) {
      auto reader = e->MultipartReader();
      if (!reader) return nullptr;
      std::shared_ptr<rawmessage::RawEntity> part;
      for (int i = 0; i < std::max(n, 1); ++i) {
        auto p = reader->NextPart();
        if (!p) return nullptr;
        part = std::make_shared<rawmessage::RawEntity>(std::move(*p));
      }
      e = part;
    }
    return NewMessageView(info_, e, nullptr);
  }
  // Multipart nesting past rawmessage::kMaxMimeDepth is reported as a single part, so callers stop
  // descending at that depth.
  bool IsMultipart() override {
    return StartsWith(msg_->media_type(), "multipart/") &&
           msg_->depth() < rawmessage::kMaxMimeDepth;
  }
  std::shared_ptr<osteltypes::ImapMessageMultipartReader> MultipartReader() override {
    auto reader = msg_->MultipartReader();
    if (!reader) return nullptr;
    return std::make_shared<rawRfc822multipartReader>(info_, msg_, std::move(reader));
  }
  Result<int64_t> SeekBody(int64_t offset, int whence) override {
    if (!fp_) return commerr::Unexpected(ErrInvalidArgument);
    return fp_->Seek(offset, whence);
  }
  void SetInfo(const ImapMsgInfo& info) override { info_ = info; }

 private:
  ImapMsgInfo info_;
  std::shared_ptr<rawmessage::RawEntity> msg_;
  std::shared_ptr<fileReaderWriter> fp_;
};

}  // namespace

// When fp is null, the view is a part view: Close and SeekBody on it fail with ErrInvalidArgument.
std::shared_ptr<ImapMessage> NewMessageView(ImapMsgInfo info,
                                            std::shared_ptr<rawmessage::RawEntity> msg,
                                            std::shared_ptr<fileReaderWriter> fp) {
  return std::make_shared<rawRfc822message>(std::move(info), std::move(msg), std::move(fp));
}

}  // namespace plugins::modules::mailstorage::maildir
