// SEARCH of a Maildir folder: the criteria tree is walked in memory for every message, from
// its index row and, only when some key reads content, its parsed file. There is no content
// index, so header, body and text keys cost a parse per message.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/search_criteria.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/cached_texts.h"
#include "plugins/modules/mailstorage/maildir/fetch_eval.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;
using imapgrammar::SearchKey;
using osteltypes::ImapMessage;
using osteltypes::ImapMsgInfo;

namespace {

// Membership in a message set whose "*" is max.
struct SetChecker {
  std::vector<uint64_t> nums;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Looks through the single numbers first and then the ranges, and both ends of a range are
  // included.
  bool In(uint64_t n) const {
    if (std::find(nums.begin(), nums.end(), n) != nums.end()) return true;
    for (const auto& [a, b] : ranges)
      if (n >= a && n <= b) return true;
    return false;
  }
};

// ParseMsgSet has already dropped numbers above max and lowered range ends to it, so "*" ends up
// as max. With max 0 the set is empty and In is false for every number.
SetChecker Checker(const ctx::Context& c, const std::string& text, uint64_t max) {
  MsgSet s = ParseMsgSet(c, text, max);
  return {std::move(s.nums), std::move(s.ranges)};
}

// Seconds of an RFC 5322 date-time with its zone applied; nullopt when it does not parse.
std::optional<int64_t> SentDate(std::string_view v) {
  // Tokens are split at spaces, tabs, commas, CR and LF. Runs of separators give no empty tokens,
  // so t[4] below is never empty.
  std::vector<std::string> t;
  std::string cur;
  for (char ch : v) {
    if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r' || ch == '\n') {
      if (!cur.empty()) t.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) t.push_back(cur);
  // A first token that does not start with a digit is taken to be the weekday and dropped.
  if (!t.empty() && !t[0].empty() && !std::isdigit(static_cast<unsigned char>(t[0][0])))
    t.erase(t.begin());  // the weekday
  // Day, month, year and time are all needed; the zone is optional.
  if (t.size() < 4) return std::nullopt;
  // The date is rebuilt as "day-Mon-year" for the search-date parser. A month token that is not
  // exactly three letters is then refused, even when its first three letters parse.
  auto day0 = imapgrammar::ParseSearchDate(t[0] + "-" + t[1].substr(0, 3) + "-" + t[2]);
  if (!day0 || t[1].size() != 3) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  // Seconds are optional: "hh:mm" fills two fields and ss stays 0.
  if (std::sscanf(t[3].c_str(), "%d:%d:%d", &hh, &mm, &ss) < 2) return std::nullopt;
  int64_t off = 0;
  if (t.size() > 4) {
    const std::string& z = t[4];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5 &&
        std::all_of(z.begin() + 1, z.end(),
                    [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      // For example "+0530" gives (5*60+30)*60 = 19800 seconds, and "-0800" gives -28800. Because
      // the offset is subtracted below, the result is UTC seconds.
      off = (std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2))) * 60;
      if (z[0] == '-') off = -off;
    } else {
      // The named zones are given in hours. A zone name that is not listed leaves the offset at 0.
      static const std::pair<const char*, int> kZones[] = {{"EDT", -4}, {"EST", -5}, {"CDT", -5},
                                                           {"CST", -6}, {"MDT", -6}, {"MST", -7},
                                                           {"PDT", -7}, {"PST", -8}};
      for (const auto& [name, h] : kZones)
        if (z == name) off = h * 3600;
    }
  }
  return *day0 + hh * 3600 + mm * 60 + ss - off;
}

class Matcher {
 public:
  // Prepare must run before Match, because Match reads the maps with at(). Those maps are keyed by
  // the addresses of nodes inside root_, so root_ must stay where it is once it has been prepared.
  Matcher(std::shared_ptr<Folder> folder, SearchKey root)
      : folder_(std::move(folder)), root_(std::move(root)) {}

  // Reads folder figures and keyword letters once, before any message is visited.
  Error Prepare(const ctx::Context& c) { return Prepare(c, root_); }
  bool NeedsMessage() const { return NeedsMessage(root_); }
  // body gives a view of the message whose body no key has read yet (a view gives its body
  // once), or none when the file cannot be read.
  using Body = std::function<ImapMessage*()>;
  // packed: the message's fields as the index keeps them, read in place of msg for the
  // keys that need no more.
  bool Match(const ImapMsgInfo& info, ImapMessage* msg, const std::string* packed,
             const Body& body) const {
    return Match(root_, info, msg, packed, body);
  }

 private:
  // Children are prepared first, and the first error stops the walk. A sequence set takes the
  // message count as "*"; a UID set takes UidNext-1, so UidNext 101 makes "*" 100, and UidNext 0
  // gives an empty set.
  Error Prepare(const ctx::Context& c, SearchKey& k) {
    for (auto& kid : k.kids)
      if (Error e = Prepare(c, kid)) return e;
    if (k.op == SearchKey::Op::kSeqSet) {
      auto n = folder_->GetCurrentMsgCount(c);
      if (!n) return commerr::Trace(n.error());
      sets_.emplace(&k, Checker(c, k.set, *n));
    } else if (k.op == SearchKey::Op::kKey && k.word == "UID") {
      auto next = folder_->GetUidNext(c);
      if (!next) return commerr::Trace(next.error());
      sets_.emplace(&k, Checker(c, k.args[0], *next > 0 ? *next - 1 : 0));
    } else if (k.op == SearchKey::Op::kKey && (k.word == "KEYWORD" || k.word == "UNKEYWORD")) {
      // The keyword's flag letter is looked up in the folder index once, rather than for each
      // message.
      auto sign = folder_->index().FlagSign(k.args[0]);
      if (!sign) return commerr::Trace(sign.error());
      letters_.emplace(&k, *sign);
    } else if (k.op == SearchKey::Op::kKey && !k.args.empty()) {
      // The word a text key looks for, lowered once for all messages.
      lowered_.emplace(&k, helpers::utf8::ToLower(k.args.back()));
    }
    return {};
  }

  static bool NeedsMessage(const SearchKey& k) { return NeedsFile(k) || NeedsHeaders(k); }

 public:
  // Keys that read the message beyond the fields the index keeps.
  bool NeedsFile() const { return NeedsFile(root_); }
  // Keys that read only the fields the index keeps.
  bool NeedsHeaders() const { return NeedsHeaders(root_); }

 private:
  // These are the keys that need the parsed file: body and text searches, arbitrary header fields,
  // and the SENT* keys, which read the Date header.
  static bool NeedsFile(const SearchKey& k) {
    static const char* kContent[] = {"BODY", "HEADER", "SENTBEFORE", "SENTON", "SENTSINCE", "TEXT"};
    if (k.op == SearchKey::Op::kKey)
      for (const char* w : kContent)
        if (k.word == w) return true;
    return std::any_of(k.kids.begin(), k.kids.end(),
                       [](const SearchKey& kid) { return NeedsFile(kid); });
  }
  // These are the keys whose fields the index can keep in its cached search row.
  static bool NeedsHeaders(const SearchKey& k) {
    if (k.op == SearchKey::Op::kKey)
      for (const auto& [name, field] : kSearchHeaderKeys)
        if (k.word == name) return true;
    return std::any_of(k.kids.begin(), k.kids.end(),
                       [](const SearchKey& kid) { return NeedsHeaders(kid); });
  }

  // Flags live in the letters of the message file name. Only the base name of the "path" parameter
  // is parsed, and a row without a path has no letters.
  static bool HasLetter(const ImapMsgInfo& info, char letter) {
    auto it = info.Params.find("path");
    if (it == info.Params.end()) return false;
    size_t slash = it->second.rfind('/');
    return MsgHasFlagSign(
        std::string_view(it->second).substr(slash == std::string::npos ? 0 : slash + 1), letter);
  }

  // want: lowered.
  static bool HeaderMatch(const std::string& name, const std::string& want, ImapMessage& m) {
    // An empty name means every field, which TEXT uses. Each value is decoded from RFC 2047 before
    // the case-insensitive containment test.
    auto fields = name.empty() ? m.GetHeader()->GetFields() : m.GetHeader()->FieldsByKey(name);
    while (fields && fields->Next()) {
      if (helpers::utf8::LoweredContains(helpers::DecodeRFC2047(fields->Value()), want))
        return true;
    }
    return false;
  }

  // want: lowered. The parts after the first that holds it are not read.
  static bool BodyMatch(const std::string& want, ImapMessage& m) {
    // Parts are searched depth-first, in order, and the search stops at the first part that holds
    // the text.
    if (auto mp = m.IsMultipart() ? m.MultipartReader() : nullptr) {
      while (true) {
        auto part = mp->NextPart();
        if (!part) return false;
        if (BodyMatch(want, **part)) return true;
      }
    }
    // A part without a content type is treated as text/plain. Non-text parts never match.
    auto ct = m.GetHeader()->ContentType();
    std::string type = ct.value.type.empty() ? "text/plain" : helpers::utf8::ToLower(ct.value.type);
    if (type.rfind("text/", 0) != 0) return false;
    auto text = m.GetDecodedText();
    return text && helpers::utf8::LoweredContains(*text, want);
  }

  bool Match(const SearchKey& k, const ImapMsgInfo& info, ImapMessage* msg,
             const std::string* packed, const Body& body) const {
    switch (k.op) {
      // An empty AND matches nothing.
      case SearchKey::Op::kAnd:
        if (k.kids.empty()) return false;
        return std::all_of(k.kids.begin(), k.kids.end(), [&](const SearchKey& kid) {
          return Match(kid, info, msg, packed, body);
        });
      case SearchKey::Op::kOr:
        return std::any_of(k.kids.begin(), k.kids.end(), [&](const SearchKey& kid) {
          return Match(kid, info, msg, packed, body);
        });
      // True when some child fails to match, so with a single child it is plain negation.
      case SearchKey::Op::kNot:
        return std::any_of(k.kids.begin(), k.kids.end(), [&](const SearchKey& kid) {
          return !Match(kid, info, msg, packed, body);
        });
      case SearchKey::Op::kSeqSet:
        return sets_.at(&k).In(info.Num);
      case SearchKey::Op::kKey:
        break;
    }
    const std::string& w = k.word;
    static const std::pair<const char*, char> kFlags[] = {{"ANSWERED", 'R'}, {"DELETED", 'T'},
                                                          {"DRAFT", 'D'},    {"FLAGGED", 'F'},
                                                          {"SEEN", 'S'},     {"OLD", 'S'}};
    static const std::pair<const char*, char> kUnflags[] = {{"UNANSWERED", 'R'}, {"UNDELETED", 'T'},
                                                            {"UNDRAFT", 'D'},    {"UNFLAGGED", 'F'},
                                                            {"UNSEEN", 'S'},     {"NEW", 'S'}};
    // The negated flag keys also require a path, so a row without one matches neither a flag nor
    // its opposite.
    bool has_path = info.Params.count("path") > 0;
    for (const auto& [name, letter] : kFlags)
      if (w == name) return HasLetter(info, letter);
    for (const auto& [name, letter] : kUnflags)
      if (w == name) return has_path && !HasLetter(info, letter);
    if (w == "KEYWORD") return HasLetter(info, letters_.at(&k));
    if (w == "UNKEYWORD") return has_path && !HasLetter(info, letters_.at(&k));
    if (w == "ALL") return true;
    if (w == "UID") return sets_.at(&k).In(info.Uid);
    // A message counts as recent when the folder's recent map gives it a non-zero number.
    if (w == "RECENT") {
      const auto& recent = folder_->recent();
      return has_path && recent.NumOf(info.Uid) != 0;
    }
    // LARGER and SMALLER are strict: a size equal to the number matches neither.
    if (w == "LARGER") return info.Size > k.number;
    if (w == "SMALLER") return info.Size < k.number;
    if (w == "BEFORE") return info.Date < k.number;
    if (w == "SINCE") return info.Date >= k.number;
    // The number is the start of a day in seconds, and 86399 is the last second of that day.
    // BEFORE, SINCE and ON compare the internal date.
    if (w == "ON") return info.Date >= k.number && info.Date <= k.number + 86399;
    // The cached row is used only when no file was read. The position i in kSearchHeaderKeys picks
    // the field inside the packed row.
    if (packed && !msg)
      for (size_t i = 0; i < std::size(kSearchHeaderKeys); ++i)
        if (w == kSearchHeaderKeys[i].first) return PackedMatch(*packed, i, lowered_.at(&k));
    // Without a message, every key that still needs content fails to match.
    if (!msg) return false;
    // A Date header that does not parse never matches any SENT* key.
    if (w == "SENTBEFORE" || w == "SENTON" || w == "SENTSINCE") {
      auto sent = SentDate(msg->GetHeader()->Get("Date"));
      if (!sent) return false;
      if (w == "SENTBEFORE") return *sent < k.number;
      if (w == "SENTSINCE") return *sent >= k.number;
      return *sent >= k.number && *sent <= k.number + 86399;
    }
    for (const auto& [name, field] : kSearchHeaderKeys)
      if (w == name) return HeaderMatch(field, lowered_.at(&k), *msg);
    if (w == "HEADER") {
      // An empty field name would mean every field in HeaderMatch, so it is refused here instead.
      if (k.args[0].empty()) return false;
      return HeaderMatch(k.args[0], lowered_.at(&k), *msg);
    }
    // TEXT looks at the headers first and opens the body only when they do not hold the text.
    if (w == "TEXT" && HeaderMatch("", lowered_.at(&k), *msg)) return true;
    if (w == "BODY" || w == "TEXT") {
      ImapMessage* view = body();
      return view && BodyMatch(lowered_.at(&k), *view);
    }
    // Any other word matches nothing.
    return false;
  }

  std::shared_ptr<Folder> folder_;
  SearchKey root_;
  // sets_, letters_ and lowered_ are all keyed by the address of a node in root_, as filled in by
  // Prepare.
  std::map<const SearchKey*, SetChecker> sets_;
  std::map<const SearchKey*, char> letters_;
  std::map<const SearchKey*, std::string> lowered_;
};

class MaildirSearchIter final : public osteltypes::ImapSearchIter {
 public:
  MaildirSearchIter(std::shared_ptr<Folder> folder, std::unique_ptr<Matcher> m,
                    std::unique_ptr<InfoIter> infos, bool uid)
      : folder_(std::move(folder)), m_(std::move(m)), infos_(std::move(infos)), uid_(uid) {}
  // The destructor only matters when Close was not called. It flushes any pending cache rows and
  // ignores the result.
  ~MaildirSearchIter() override {
    // Nobody to tell, and only a cache: Close saves and logs.
    if (!pending_.empty() && folder_->IsOpen()) (void)folder_->index().SetCacheRows({}, pending_);
  }
  Error Close(const ctx::Context& c) override {
    Save(c);
    infos_->Close();
    return {};
  }
  bool Next(const ctx::Context&) override { return infos_->Next(); }
  // A message that does not match yields number 0 but still carries its UID.
  Result<osteltypes::ImapNumUid> Val(const ctx::Context& c) override {
    if (Error e = infos_->Failed()) return commerr::Err(e);
    ImapMsgInfo& info = infos_->Val();
    if (info.Uid == 0) return commerr::Err(ErrZeroUid);
    std::shared_ptr<ImapMessage> msg;
    const std::string* packed = nullptr;
    std::string parsed;
    // The file is read when some key needs content, or when header keys need fields but the index
    // has no cached row for this message.
    if (m_->NeedsFile() || (m_->NeedsHeaders() && !infos_->Search())) {
      // A path made stale by another session's rename fails the read, which looks again.
      auto r =
          ReadFresh(*folder_, info, false, [&] { return folder_->GetSearchImapMessage(c, info); });
      // A message another session expunged meanwhile matches nothing.
      if (!r && commerr::Is(r.error(), ErrMessageGone)) return osteltypes::ImapNumUid{0, info.Uid};
      if (!r) return commerr::Err(r.error());
      msg = *r;
      // When only header keys are present, the fields are packed and queued, so a later search can
      // use the cached row instead of the file.
      if (!m_->NeedsFile()) {
        // Read once, the fields go to the index for the next search.
        parsed = SearchFieldsOf(*msg->GetHeader());
        pending_.emplace_back(info.Uid, parsed);
        // Queued rows are written in batches of kBatch.
        if (pending_.size() >= kBatch) Save(c);
      }
    } else if (m_->NeedsHeaders()) {
      packed = &*infos_->Search();
    }
    // The view read for the header gives its body to the first key that reads one; a
    // further such key opens the file again.
    bool body_read = msg == nullptr;
    std::vector<std::shared_ptr<ImapMessage>> more;
    Matcher::Body body = [&]() -> ImapMessage* {
      if (!std::exchange(body_read, true)) return msg.get();
      // Each further body read opens a new view. The view is kept in more so that it lives until
      // Match returns.
      auto r = folder_->GetSearchImapMessage(c, info);
      if (!r) {
        journal::Debug(c, r.error());
        return nullptr;
      }
      more.push_back(*r);
      return more.back().get();
    };
    bool ok = m_->Match(info, msg.get(), packed, body);
    for (const auto& view : more) (void)view->Close();  // read only: closing loses nothing
    if (msg)
      if (Error e = msg->Close()) journal::Debug(c, e);
    return osteltypes::ImapNumUid{ok ? (uid_ ? info.Uid : info.Num) : 0, info.Uid};
  }

 private:
  // Does nothing when the folder is closed. A write error is only logged, and the queue is cleared
  // either way.
  void Save(const ctx::Context& c) {
    if (pending_.empty() || !folder_->IsOpen()) return;
    if (Error e = folder_->index().SetCacheRows({}, pending_)) journal::Debug(c, e);
    pending_.clear();
  }

  static constexpr size_t kBatch = 256;
  std::shared_ptr<Folder> folder_;
  std::unique_ptr<Matcher> m_;
  std::unique_ptr<InfoIter> infos_;
  bool uid_;
  // The queue pairs a UID with its packed search fields.
  std::vector<std::pair<uint64_t, std::string>> pending_;
};

}  // namespace

// Parses and prepares the criteria, then walks every message ("1:*"). When only header keys
// appear, InfoIter is asked to load the cached search rows, and the file is then read only for
// rows that have none.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> Folder::GetSearchIter(
    const ctx::Context& c, const std::string& criteria, bool uid) {
  const std::shared_ptr<Folder> folder = shared_from_this();
  auto root = imapgrammar::ParseSearch(criteria);
  if (!root) return {nullptr, commerr::Trace(root.error())};
  auto m = std::make_unique<Matcher>(folder, std::move(*root));
  if (Error e = m->Prepare(c)) return {nullptr, commerr::Trace(e)};
  const bool cached = m->NeedsHeaders() && !m->NeedsFile();
  auto infos = InfoIter::New(c, "1:*", *folder, uid, false, cached);
  if (!infos) return {nullptr, commerr::Trace(infos.error())};
  return {std::make_shared<MaildirSearchIter>(folder, std::move(m), std::move(*infos), uid), {}};
}

}  // namespace plugins::modules::mailstorage::maildir
