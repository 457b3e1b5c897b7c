// FETCH of a Maildir folder. BODY[], RFC822 and the TEXT of the message are the stored
// bytes exactly, so RFC822.SIZE and what a client downloads always agree; parts are cut
// from the parsed file, and each content item reads its own view because a view's body is
// a stream read once.
#include "plugins/modules/mailstorage/maildir/fetch_eval.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// The whole file in one read where it can: a FETCH of bodies reads each message once, and
// every copy on the way to the client costs as much as the read.
std::string ReadFile(const std::string& path, bool& ok) {
  std::string out;
  ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // One byte more than the size, so that the read that finds the end needs no more room.
  out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t got = 0;
  while (true) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

class MaildirFetchResIter final : public osteltypes::ImapFetchIter {
 public:
  MaildirFetchResIter(std::shared_ptr<Folder> folder, std::unique_ptr<InfoIter> infos,
                      std::vector<FetchItem> chain, bool set_seen, bool flags_exists)
      : folder_(std::move(folder)),
        infos_(std::move(infos)),
        chain_(std::move(chain)),
        set_seen_(set_seen),
        flags_exists_(flags_exists) {
    for (const auto& it : chain_) reads_file_ |= ReadsFile(it);
  }
  // Nobody to tell, and only a cache: Close saves and logs.
  ~MaildirFetchResIter() override { (void)SaveEnvelopes(); }
  Error Close(const ctx::Context& c) override {
    if (Error e = SaveEnvelopes()) journal::Debug(c, e);
    if (Error e = infos_->CheckMissedFiles()) journal::Debug(c, e);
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
    // flag change) fails to open under its old name and is read again under its new one;
    // one it expunged is gone. Reading the file is the look, so none is made before it.
    auto text = ReadFresh(*folder_, info, false, [&] { return Items(c, info, add_flags); });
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
      if (text.empty()) {
        text = std::move(*t);  // a body is not copied again
        continue;
      }
      text += ' ';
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
        return LiteralItem("RFC822", "", *bytes);
      }
      case FetchKind::kRfc822Text: {
        auto bytes = WholeFile(info);
        if (!bytes) return commerr::Unexpected(bytes.error());
        return LiteralItem("RFC822.TEXT", "", AfterHeader(*bytes));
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
      return LiteralItem("BODY[]", origin, cut);
    }
    if (it.section == FetchSection::kText && it.section_part.empty()) {
      auto bytes = WholeFile(info);
      if (!bytes) return commerr::Unexpected(bytes.error());
      auto [cut, origin] = imapgrammar::PartialCut(it, AfterHeader(*bytes));
      return LiteralItem("BODY[TEXT]", origin, cut);
    }
    // The other sections read the file only as far as they need it.
    const std::string& path = info.Params.at("path");
    auto file = MaildirFileReaderWriter::OpenExisting(path, path.substr(path.rfind('/') + 1));
    if (!file) return commerr::Err(ErrFetchIterMsg);
    std::string out = imapgrammar::SectionReply(c, it, *file);
    (void)(*file)->Close();  // read only: closing loses nothing
    return out;
  }

  // "<name><origin> {<size>}\r\n<bytes>", the bytes copied once.
  static std::string LiteralItem(std::string_view name, std::string_view origin,
                                 std::string_view bytes) {
    std::string out;
    out.reserve(name.size() + origin.size() + bytes.size() + 32);
    fmt::format_to(std::back_inserter(out), "{}{} {{{}}}\r\n", name, origin, bytes.size());
    out.append(bytes);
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
  std::unique_ptr<InfoIter> infos_;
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
  auto infos = InfoIter::New(c, set.text, *folder, set.uids, envelope);
  if (!infos) return {nullptr, commerr::Trace(infos.error())};
  return {std::make_shared<MaildirFetchResIter>(folder, std::move(*infos), std::move(chain), seen,
                                                request->flags),
          {}};
}

}  // namespace plugins::modules::mailstorage::maildir
