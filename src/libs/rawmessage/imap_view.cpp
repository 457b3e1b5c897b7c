/*
 * Adapts a parsed raw entity to the ImapMessage interface, either as a stored message read from a
 * MessageReaderWriter or as a queued one read from a caller's ReadSeeker. The Source record holds
 * which form a view has and decides what Close, SeekBody, GetInfo, SetInfo and error wrapping do.
 * Parts, whether walked with MultipartReader or taken by section number, become new
 * RawRfc822message views that share the parent's info but hold no reader-writer. Header views and
 * field iterators keep a shared pointer to the entity, so the raw Header pointer inside each
 * iterator stays valid while the caller holds it.
 */
#include "libs/rawmessage/imap_view.h"

#include <fmt/format.h>

#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"

namespace rawmessage {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using osteltypes::ImapMessage;

// Returned by GetDecodedText when the Content-Type is not text/…; ErrNoSource is returned by
// SeekBody when the view has no reader to seek.
const Error ErrNotText = commerr::New("not a text");
const Error ErrNoSource = commerr::New("no source reader");

namespace {

// The header view shares the entity, so it stays valid as long as the view is held.
class HeaderView final : public osteltypes::ImapMessageHeader {
 public:
  explicit HeaderView(std::shared_ptr<rawmessage::RawEntity> e) : e_(std::move(e)) {}
  osteltypes::ValueAndError<osteltypes::MediaType> ContentType() override {
    return e_->header.ContentType();
  }
  std::unique_ptr<osteltypes::ImapMessageHeaderFields> FieldsByKey(
      const std::string& name) override {
    return Keep(e_->header.FieldsByKey(name));
  }
  std::string Get(const std::string& name) override { return e_->header.Get(name); }
  std::unique_ptr<osteltypes::ImapMessageHeaderFields> GetFields() override {
    return Keep(e_->header.Fields());
  }
  std::string Text(const std::string& name) override { return e_->header.Get(name); }

 private:
  // The iterator points into the entity's header: it holds the entity too.
  class Fields final : public osteltypes::ImapMessageHeaderFields {
   public:
    Fields(std::shared_ptr<rawmessage::RawEntity> e, std::unique_ptr<rawmessage::HeaderFields> it)
        : e_(std::move(e)), it_(std::move(it)) {}
    std::string Key() override { return it_->Key(); }
    bool Next() override { return it_->Next(); }
    Result<std::string> Raw() override { return it_->Raw(); }
    osteltypes::ValueAndError<std::string> Text() override { return it_->Text(); }
    std::string Value() override { return it_->Value(); }

   private:
    std::shared_ptr<rawmessage::RawEntity> e_;
    std::unique_ptr<rawmessage::HeaderFields> it_;
  };
  std::unique_ptr<osteltypes::ImapMessageHeaderFields> Keep(
      std::unique_ptr<rawmessage::HeaderFields> it) {
    return std::make_unique<Fields>(e_, std::move(it));
  }
  std::shared_ptr<rawmessage::RawEntity> e_;
};

struct Source {
  bool queued = false;
  // Stored form: the reader-writer the message was read from (the message view only).
  std::shared_ptr<osteltypes::MessageReaderWriter> rw;
  // Queued form: the caller's reader (the message view and parts by section number).
  std::shared_ptr<osteltypes::ReadSeeker> src;
};

class RawRfc822message final : public ImapMessage,
                               public std::enable_shared_from_this<RawRfc822message> {
 public:
  RawRfc822message(rawmessage::RawEntity e, Source s, std::optional<osteltypes::ImapMsgInfo> info)
      : msg_(std::make_shared<rawmessage::RawEntity>(std::move(e))),
        s_(std::move(s)),
        info_(std::move(info)) {}

  Error Close() override {
    // Only a stored message closes its reader-writer; parts have none, and a queued message never
    // closes the caller's source.
    if (s_.queued || !s_.rw) return {};
    if (Error err = s_.rw->Close()) return commerr::Trace(err);
    return {};
  }

  std::string GetAsBytes() override {
    rawmessage::StringWriter w;
    (void)msg_->header.WriteTo(w);  // a string writer never fails
    // The body is appended only when it can be read; otherwise just the header bytes are returned.
    if (auto body = rawmessage::ReadAll(*msg_->body)) w.str() += *body;
    return std::move(w.str());
  }

  Result<std::string> GetBody() override { return rawmessage::ReadAll(*msg_->body); }

  Result<std::string> GetDecodedText() override {
    auto ct = msg_->header.ContentType();
    const std::string& type = ct.value.type;
    // A missing Content-Type passes, since ContentType then reports text/plain.
    if (type.size() < 5 || type.compare(0, 5, "text/") != 0) return Err(ErrNotText);
    auto cs = ct.value.params.find("charset");
    std::string charset = cs == ct.value.params.end() ? "us-ascii" : cs->second;
    std::string cte;
    // With several Content-Transfer-Encoding fields the bottom one wins, as Values lists them top
    // to bottom; none means 7bit.
    for (const auto& v : msg_->header.Values("Content-Transfer-Encoding")) cte = v;
    if (cte.empty()) cte = "7bit";
    auto r = rawmessage::TextBodyReader(cte, charset, msg_->body);
    if (r.err) {
      // Queued messages pass the reader error as it is; stored ones wrap it with a message.
      if (s_.queued) return Err(r.err);
      return Err(commerr::Wrap(r.err, fmt::format("read body text failed: {}", r.err.Text())));
    }
    auto text = rawmessage::ReadAll(*r.value);
    if (!text) return Err(text.error());
    return text;
  }

  std::shared_ptr<osteltypes::ImapMessageHeader> GetHeader() override {
    return std::make_shared<HeaderView>(msg_);
  }

  std::optional<osteltypes::ImapMsgInfo> GetInfo() override {
    // Queued messages report no info and ignore SetInfo.
    if (s_.queued) return std::nullopt;
    return info_;
  }
  void SetInfo(const osteltypes::ImapMsgInfo& info) override {
    if (!s_.queued) info_ = info;
  }

  std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>& nums) override {
    // Starting from the whole message, each number picks that part (counting from 1) of the
    // current multipart; for {2, 1} that is the first part of the second part. A number of 0 or
    // below means 1, and a non-multipart level or too few parts gives null.
    rawmessage::RawEntity cur = *msg_;
    for (int n : nums) {
      auto mr = cur.MultipartReader();
      if (!mr) return nullptr;
      if (n <= 0) n = 1;
      for (int i = 1;; ++i) {
        auto part = mr->NextPart();
        if (!part) return nullptr;
        if (i == n) {
          cur = std::move(*part);
          break;
        }
      }
    }
    return std::make_shared<RawRfc822message>(std::move(cur), PartSource(true), info_);
  }

  bool IsMultipart() override { return msg_->media_type().starts_with("multipart/"); }

  std::shared_ptr<osteltypes::ImapMessageMultipartReader> MultipartReader() override {
    auto mr = msg_->MultipartReader();
    if (!mr) return nullptr;
    // Parts read this way get a Source with no reader, so SeekBody on them returns ErrNoSource.
    return std::make_shared<Parts>(std::move(mr), PartSource(false), info_);
  }

  Result<int64_t> SeekBody(int64_t offset, int whence) override {
    // Seeks the reader of this view's form; parts of a stored message hold neither reader.
    if (s_.queued && s_.src) return s_.src->Seek(offset, whence);
    if (!s_.queued && s_.rw) return s_.rw->Seek(offset, whence);
    return Err(ErrNoSource);
  }

 private:
  class Parts final : public osteltypes::ImapMessageMultipartReader {
   public:
    Parts(std::unique_ptr<rawmessage::MultipartReader> mr, Source s,
          std::optional<osteltypes::ImapMsgInfo> info)
        : mr_(std::move(mr)), s_(std::move(s)), info_(std::move(info)) {}
    Result<std::shared_ptr<ImapMessage>> NextPart() override {
      auto part = mr_->NextPart();
      // Errors from the inner reader, the end of the parts included, are passed up as they are.
      if (!part) return commerr::Unexpected(part.error());
      return std::make_shared<RawRfc822message>(std::move(*part), s_, info_);
    }

   private:
    std::unique_ptr<rawmessage::MultipartReader> mr_;
    Source s_;
    std::optional<osteltypes::ImapMsgInfo> info_;
  };

  // A part view owns no reader-writer; a queued part keeps the source when taken by section
  // number and has none when read through MultipartReader.
  Source PartSource(bool by_section) const {
    Source s;
    s.queued = s_.queued;
    if (s_.queued && by_section) s.src = s_.src;
    return s;
  }

  std::shared_ptr<rawmessage::RawEntity> msg_;
  Source s_;
  std::optional<osteltypes::ImapMsgInfo> info_;
};

}  // namespace

Result<std::shared_ptr<ImapMessage>> GetRawImapMessage(
    const ctx::Context&, std::shared_ptr<osteltypes::MessageReaderWriter> rw) {
  // The reader-writer is rewound first, so the whole message is read whatever its position; info
  // stays empty until SetInfo.
  if (auto r = rw->Seek(0, osteltypes::kSeekStart); !r) return Err(r.error());
  auto e = rawmessage::Read(rw);
  if (!e) return Err(e.error());
  Source s;
  s.rw = std::move(rw);
  return std::make_shared<RawRfc822message>(std::move(*e), std::move(s), std::nullopt);
}

Result<std::shared_ptr<ImapMessage>> NewQueuedMessage(
    std::shared_ptr<osteltypes::ReadSeeker> source) {
  // A queued source is read from its current position, with no rewind.
  auto e = rawmessage::Read(source);
  if (!e) return Err(e.error());
  Source s;
  s.queued = true;
  s.src = std::move(source);
  return std::make_shared<RawRfc822message>(std::move(*e), std::move(s), std::nullopt);
}

}  // namespace rawmessage
