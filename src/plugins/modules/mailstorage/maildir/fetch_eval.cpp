// FETCH of a Maildir folder. BODY[], RFC822 and the TEXT of the message are the stored
// bytes exactly, so RFC822.SIZE and what a client downloads always agree; parts are cut
// from the parsed file, and each content item reads its own view because a view's body is
// a stream read once.
#include "plugins/modules/mailstorage/maildir/fetch_eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "libs/imapgrammar/body_texts.h"
#include "libs/imapgrammar/fetch_items.h"
#include "libs/imapgrammar/sections.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/file_rw.h"
#include "plugins/modules/mailstorage/maildir/folder.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;
using imapgrammar::AfterHeader;
using imapgrammar::FetchItem;
using imapgrammar::FetchKind;
using imapgrammar::FetchSection;
using imapgrammar::InternalDate;
using imapgrammar::Literal;
using osteltypes::ImapMessage;

const Error ErrFetchIterMsg = commerr::New("fetch iter. msg errro");
const Error ErrZeroUid = commerr::New("zero uid");

namespace {

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class fetchResIter final : public osteltypes::ImapFetchIter {
 public:
  fetchResIter(std::shared_ptr<Folder> folder, std::unique_ptr<infoIter> infos,
               std::vector<FetchItem> chain, bool set_seen, bool flags_exists)
      : folder_(std::move(folder)),
        infos_(std::move(infos)),
        chain_(std::move(chain)),
        set_seen_(set_seen),
        flags_exists_(flags_exists) {
    for (const auto& it : chain_) reads_file_ |= ReadsFile(it);
  }
  // Nobody to tell, and only a cache: Close saves and logs.
  ~fetchResIter() override { (void)SaveEnvelopes(); }
  Error Close(const ctx::Context& c) override {
    if (Error e = SaveEnvelopes()) journal::Debug(c, e);
    infos_->Close();
    chain_.clear();
    return std::exchange(renamed_, false) ? folder_->SyncCur() : Error();
  }
  bool Next(const ctx::Context& c) override {
    return infos_->NextValue(cur_, [&](osteltypes::ImapMsgInfo& info) { return Answer(c, info); });
  }
  Result<osteltypes::ImapNumText> Val(const ctx::Context&) override { return std::move(cur_); }

 private:
  Result<osteltypes::ImapNumText> Answer(const ctx::Context& c, osteltypes::ImapMsgInfo& info) {
    bool add_flags = false;
    // The listing of cur is as old as the command: a file another session renamed since (a
    // flag change) is read under its new name; one it expunged is gone.
    auto text = ReadFresh(*folder_, info, reads_file_, [&] { return Items(c, info, add_flags); });
    if (!text) return commerr::Err(text.error());
    return osteltypes::ImapNumText{info.Num, info.Uid, std::move(*text)};
  }

  // add_flags: \Seen was added, by this or an earlier attempt, and FLAGS was not asked for.
  Result<std::string> Items(const ctx::Context& c, osteltypes::ImapMsgInfo& info, bool& add_flags) {
    if (set_seen_) {
      auto r = folder_->addFlagNamesToMsg(c, info, {"\\Seen"});
      if (!r) return commerr::Err(r.error());
      renamed_ |= r->first > 0;
      add_flags |= r->first > 0 && !flags_exists_;
    }
    std::string text;
    for (const auto& it : chain_) {
      auto t = Item(c, info, it);
      if (!t) return commerr::Err(t.error());
      if (!text.empty()) text += ' ';
      text += *t;
    }
    if (add_flags) {
      FetchItem flags;
      flags.kind = FetchKind::kFlags;
      auto t = Item(c, info, flags);
      if (!t) return commerr::Err(t.error());
      text += " " + *t;
    }
    return text;
  }

  Result<std::string> WholeFile(const osteltypes::ImapMsgInfo& info) {
    bool ok = false;
    std::string bytes = ReadFile(info.Params.at("path"), ok);
    if (!ok) return commerr::Err(ErrFetchIterMsg);
    return bytes;
  }

  Result<std::shared_ptr<ImapMessage>> View(const ctx::Context& c,
                                            const osteltypes::ImapMsgInfo& info) {
    auto m = folder_->GetFetchImapMessage(c, info);
    if (!m) return commerr::Err(ErrFetchIterMsg);
    return m;
  }

  Result<std::string> Item(const ctx::Context& c, osteltypes::ImapMsgInfo& info,
                           const FetchItem& it) {
    switch (it.kind) {
      case FetchKind::kUid:
        return fmt::format("UID {}", info.Uid);
      case FetchKind::kRfc822Size:
        return fmt::format("RFC822.SIZE {}", info.Size);
      case FetchKind::kInternaldate:
        return "INTERNALDATE " + InternalDate(info.Date);
      case FetchKind::kFlags: {
        auto names = folder_->getMsgFlagNames(c, info);
        if (!names) return commerr::Err(names.error());
        return fmt::format("FLAGS ({})", fmt::join(*names, " "));
      }
      case FetchKind::kEnvelope: {
        if (const auto& cached = infos_->Envelope()) return "ENVELOPE " + *cached;
        std::string search;
        auto env = folder_->ParseEnvelope(c, info, &search);
        if (!env && RefreshPath(*folder_, info)) env = folder_->ParseEnvelope(c, info, &search);
        if (!env) return commerr::Err(env.error());
        // Kept for the cache, written a batch at a time; the header is parsed now, so the
        // fields SEARCH reads are kept too.
        pending_.emplace_back(info.Uid, *env);
        pending_search_.emplace_back(info.Uid, std::move(search));
        if (pending_.size() >= kEnvelopeBatch)
          if (Error e = SaveEnvelopes()) journal::Debug(c, e);
        return "ENVELOPE " + *env;
      }
      case FetchKind::kBodystructure: {
        auto bs = folder_->GetMsgBodystructure(c, info);
        if (!bs) return commerr::Err(bs.error());
        return "BODYSTRUCTURE " + bs->bodystructure;
      }
      case FetchKind::kRfc822: {
        auto bytes = WholeFile(info);
        if (!bytes) return commerr::Unexpected(bytes.error());
        return "RFC822 " + Literal(*bytes);
      }
      case FetchKind::kRfc822Text: {
        auto bytes = WholeFile(info);
        if (!bytes) return commerr::Unexpected(bytes.error());
        return "RFC822.TEXT " + Literal(AfterHeader(*bytes));
      }
      case FetchKind::kRfc822Header: {
        auto m = View(c, info);
        if (!m) return commerr::Unexpected(m.error());
        auto fields = (*m)->GetHeader()->GetFields();
        std::string block = fields ? imapgrammar::HeaderBlock(*fields) : "\r\n";
        (void)(*m)->Close();  // read only: closing loses nothing
        return "RFC822.HEADER " + Literal(block);
      }
      case FetchKind::kBody:
        break;
    }
    if (it.structure) {
      auto bs = folder_->GetMsgBodystructure(c, info);
      if (!bs) return commerr::Err(bs.error());
      return "BODY " + bs->body;
    }
    if (it.section == FetchSection::kNone && it.partnum.empty()) {
      auto bytes = WholeFile(info);
      if (!bytes) return commerr::Unexpected(bytes.error());
      auto [cut, origin] = imapgrammar::PartialCut(it, *bytes);
      return "BODY[]" + origin + " " + Literal(cut);
    }
    if (it.section == FetchSection::kText && it.section_part.empty()) {
      auto bytes = WholeFile(info);
      if (!bytes) return commerr::Unexpected(bytes.error());
      auto [cut, origin] = imapgrammar::PartialCut(it, AfterHeader(*bytes));
      return "BODY[TEXT]" + origin + " " + Literal(cut);
    }
    // The other sections read the file only as far as they need it.
    const std::string& path = info.Params.at("path");
    auto file = fileReaderWriter::OpenExisting(path, path.substr(path.rfind('/') + 1));
    if (!file) return commerr::Err(ErrFetchIterMsg);
    std::string out = imapgrammar::SectionReply(c, it, *file);
    (void)(*file)->Close();  // read only: closing loses nothing
    return out;
  }

  // Whether an item needs the message file (the others come from the index and the name).
  static bool ReadsFile(const FetchItem& it) {
    switch (it.kind) {
      case FetchKind::kUid:
      case FetchKind::kRfc822Size:
      case FetchKind::kInternaldate:
      case FetchKind::kFlags:
      case FetchKind::kEnvelope:
      case FetchKind::kBodystructure:
        return false;
      case FetchKind::kBody:
        return !it.structure;
      default:
        return true;
    }
  }

  Error SaveEnvelopes() {
    if (pending_.empty() || !folder_->IsOpen()) return {};
    Error e = folder_->index().SetCacheRows(pending_, pending_search_);
    pending_.clear();
    pending_search_.clear();
    return e;
  }

  static constexpr size_t kEnvelopeBatch = 256;
  std::shared_ptr<Folder> folder_;
  std::unique_ptr<infoIter> infos_;
  std::vector<FetchItem> chain_;
  bool set_seen_;
  bool flags_exists_;
  bool reads_file_ = false;
  bool renamed_ = false;  // \Seen added to a file: cur is synced at Close
  Result<osteltypes::ImapNumText> cur_ = osteltypes::ImapNumText{};
  std::vector<std::pair<uint64_t, std::string>> pending_;
  std::vector<std::pair<uint64_t, std::string>> pending_search_;
};

}  // namespace

osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> Folder::GetFetchIter(
    const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& items, bool uid) {
  const std::shared_ptr<Folder> folder = shared_from_this();
  auto request = imapgrammar::ParseFetchRequest(items, uid);
  if (!request) return {nullptr, commerr::Trace(request.error())};
  auto& chain = request->items;
  bool seen = request->set_seen;
  // An examined folder is read-only for real: fetching a body there marks nothing seen.
  if (folder->IsReadOnly(c)) seen = false;
  bool envelope = std::any_of(chain.begin(), chain.end(),
                              [](const FetchItem& it) { return it.kind == FetchKind::kEnvelope; });
  auto infos = infoIter::New(c, set.text, *folder, set.uids, envelope);
  if (!infos) return {nullptr, commerr::Trace(infos.error())};
  return {std::make_shared<fetchResIter>(folder, std::move(*infos), std::move(chain), seen,
                                         request->flags),
          {}};
}

}  // namespace plugins::modules::mailstorage::maildir
