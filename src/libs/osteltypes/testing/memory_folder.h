// An in-memory mail folder for tests of the code above the storages (the IMAP session, the
// mailbox engine): the messages' UIDs and flags, shared by every folder object opened on
// the same MemoryMailbox, as a storage's data is shared by sessions. FETCH knows the items
// UID and FLAGS, SEARCH the keys ALL, SEEN, UNSEEN and DELETED; the operations that need
// message content fail with ErrMemoryUnsupported. Header-only; include it from tests only.
#pragma once

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libs/osteltypes/imap.h"

namespace osteltypes::testing {

// The error returned, traced or not, by SEARCH with a criteria text it does not know and by the
// content, rule, subscription and folder-tree operations below, so tests can tell these failures
// apart from others.
inline const commerr::Error ErrMemoryUnsupported =
    commerr::New("not supported by the memory folder");

// One folder's messages, by ascending UID.
struct MemoryMailbox {
  // One message: its UID and its flag set. A std::set keeps the flags sorted and unique, so Join
  // lists them in sorted order and a flag given twice in a STORE counts once.
  struct Msg {
    uint64_t uid = 0;
    std::set<std::string> flags;
  };
  // Guards every field below. Add and each MemoryFolder method that reads or changes the box take
  // it, so sessions on different threads can share one box.
  std::mutex mu;
  uint64_t uid_validity = 1;
  // The UID the next Add gives. Nothing lowers it, so an expunged message's UID is never given
  // again.
  uint64_t uid_next = 1;
  // Ascending by UID because Add appends with a growing uid_next. Select relies on back() holding
  // the highest UID when it resolves '*'.
  std::vector<Msg> msgs;

  // Delivers a message; gives its UID.
  uint64_t Add(std::set<std::string> flags = {}) {
    std::lock_guard lk(mu);
    msgs.push_back({uid_next, std::move(flags)});
    // Post-increment returns the UID just stored and leaves uid_next one above it: on a fresh box
    // the first Add gives 1 and leaves uid_next at 2.
    return uid_next++;
  }
};

namespace memory_detail {

// Space-separated with no leading space, in set order: {"\\Seen", "\\Flagged"} gives "\\Flagged
// \\Seen".
inline std::string Join(const std::set<std::string>& flags) {
  std::string out;
  for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
  return out;
}

// The positions (0-based, ascending) of the messages a set names. Numbers that name no
// message are skipped, as a storage skips them.
inline commerr::Result<std::vector<size_t>> Select(const std::vector<MemoryMailbox::Msg>& msgs,
                                                   const ImapMsgSet& set) {
  // What '*' stands for: the highest UID in UID mode (0 on an empty folder), otherwise the message
  // count.
  const uint64_t top = set.uids ? (msgs.empty() ? 0 : msgs.back().uid) : msgs.size();
  // Parses one end of a range. It accepts '*' or a whole decimal number above zero; empty text, 0
  // or any trailing character makes the whole set fail.
  auto num = [&](std::string_view t, uint64_t& v) {
    if (t == "*") return (v = top), true;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && v > 0;
  };
  std::vector<size_t> out;
  std::stringstream in(set.text);
  // Each comma-separated part is "n" or "lo:hi". With no colon, both ends parse the same text, so
  // "5" becomes 5:5.
  for (std::string part; std::getline(in, part, ',');) {
    auto colon = part.find(':');
    uint64_t lo = 0, hi = 0;
    if (!num(std::string_view(part).substr(0, colon), lo) ||
        !num(colon == std::string::npos ? std::string_view(part)
                                        : std::string_view(part).substr(colon + 1),
             hi))
      return commerr::Err(commerr::New("bad message set " + set.text));
    // A range may be written high end first: "4:2" selects 2 through 4.
    if (lo > hi) std::swap(lo, hi);
    // Each part scans every message, keyed by UID or by 1-based sequence number. With UIDs
    // {3,7,9}, the UID set "5:*" gives lo 5 and hi 9, so positions 1 and 2.
    for (size_t i = 0; i < msgs.size(); ++i) {
      uint64_t key = set.uids ? msgs[i].uid : i + 1;
      if (key >= lo && key <= hi) out.push_back(i);
    }
  }
  // Overlapping parts such as "1:3,2" add a position twice; sorting and unique leave each position
  // once, ascending.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A result fixed when it is made (as the Maildir storage fixes its rows).
template <class Iface, class V>
class ListIter final : public Iface {
 public:
  explicit ListIter(std::vector<V> vals) : vals_(std::move(vals)) {}
  commerr::Error Close(const ctx::Context&) override { return {}; }
  // Advances before checking, so Next must be called once before the first Val.
  bool Next(const ctx::Context&) override { return ++pos_ < vals_.size(); }
  commerr::Result<V> Val(const ctx::Context&) override {
    if (pos_ >= vals_.size()) return commerr::Err(commerr::New("Val without a current value"));
    return vals_[pos_];
  }

 private:
  std::vector<V> vals_;
  // Starts one before 0, so the first Next wraps it to 0. A Val before that call or after the end
  // returns an error.
  size_t pos_ = size_t(-1);
};

}  // namespace memory_detail

// A view on a shared MemoryMailbox. Several objects on one box see each other's changes, but
// read_only_ and name_ belong to each object alone.
class MemoryFolder final : public ImapFolder {
 public:
  explicit MemoryFolder(std::shared_ptr<MemoryMailbox> box, std::string name = "INBOX")
      : box_(std::move(box)), name_(std::move(name)) {}

  commerr::Result<std::vector<uint64_t>> GetUids(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    std::vector<uint64_t> out;
    for (const auto& m : box_->msgs) out.push_back(m.uid);
    return out;
  }
  // Removes the \\Deleted messages and reports each one's number at the moment of removal, so
  // later numbers already reflect earlier removals. With messages 1, 2 and 3 and 1 and 3 deleted,
  // it gives (1, uid of 1) and then (2, uid of 3).
  commerr::Result<std::vector<ImapNumUid>> ExpungeReturnNums(const ctx::Context&) override {
    if (read_only_) return commerr::Err(commerr::New("read-only folder"));
    std::lock_guard lk(box_->mu);
    std::vector<ImapNumUid> out;
    auto& msgs = box_->msgs;
    for (size_t i = 0; i < msgs.size();) {
      if (msgs[i].flags.count("\\Deleted")) {
        out.push_back({i + 1, msgs[i].uid});
        msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return out;
  }
  commerr::Result<ImapNumUid> GetFirstUnseenNum(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    for (size_t i = 0; i < box_->msgs.size(); ++i)
      if (!box_->msgs[i].flags.count("\\Seen")) return ImapNumUid{i + 1, box_->msgs[i].uid};
    // When every message is \\Seen, it returns a default-made ImapNumUid.
    return ImapNumUid{};
  }
  // The rows are built under the lock and fixed in a ListIter, so changes made while the caller
  // iterates do not show.
  ValueAndError<std::shared_ptr<ImapFetchIter>> GetFetchIter(const ctx::Context&,
                                                             const ImapMsgSet& set,
                                                             const std::string& items,
                                                             bool uid) override {
    std::lock_guard lk(box_->mu);
    auto sel = memory_detail::Select(box_->msgs, set);
    if (!sel) return {nullptr, sel.error()};
    std::vector<ImapNumText> vals;
    for (size_t i : *sel) {
      const auto& m = box_->msgs[i];
      std::string text;
      // The UID form leads with the UID item unless the items name it.
      if (uid || items.find("UID") != std::string::npos) text = "UID " + std::to_string(m.uid);
      // Items are matched as substrings. Items naming neither UID nor FLAGS still give a row for
      // each selected message, with empty text.
      if (items.find("FLAGS") != std::string::npos)
        text +=
            (text.empty() ? "" : " ") + std::string("FLAGS (") + memory_detail::Join(m.flags) + ")";
      vals.push_back({i + 1, m.uid, text});
    }
    return {std::make_shared<memory_detail::ListIter<ImapFetchIter, ImapNumText>>(vals), {}};
  }
  // op "+" adds the flags, "-" removes them, and any other op replaces the whole set. The flags
  // text is split on whitespace.
  ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> GetStoreIter(const ctx::Context&,
                                                                  const ImapMsgSet& set,
                                                                  const std::string& op,
                                                                  const std::string& flags,
                                                                  bool uid, bool silent) override {
    if (read_only_) return {nullptr, commerr::New("read-only folder")};
    std::lock_guard lk(box_->mu);
    auto sel = memory_detail::Select(box_->msgs, set);
    if (!sel) return {nullptr, sel.error()};
    std::set<std::string> given;
    std::stringstream in(flags);
    for (std::string f; in >> f;) given.insert(f);
    std::vector<ImapNumText> vals;
    for (size_t i : *sel) {
      auto& m = box_->msgs[i];
      // The old set is kept so the untagged FLAGS text is made only when the set really changed.
      // Silent or unchanged messages still get a row with empty text.
      auto before = m.flags;
      if (op == "+")
        m.flags.insert(given.begin(), given.end());
      else if (op == "-")
        for (const auto& f : given) m.flags.erase(f);
      else
        m.flags = given;
      std::string text;
      if (!silent && m.flags != before)
        text = (uid ? "UID " + std::to_string(m.uid) + " " : "") + "FLAGS (" +
               memory_detail::Join(m.flags) + ")";
      vals.push_back({i + 1, m.uid, text});
    }
    return {std::make_shared<memory_detail::ListIter<ImapStoreFlagsIter, ImapNumText>>(vals), {}};
  }
  // The criteria text must equal one key exactly; lowercase or combined keys fail with
  // ErrMemoryUnsupported.
  ValueAndError<std::shared_ptr<ImapSearchIter>> GetSearchIter(const ctx::Context&,
                                                               const std::string& criteria,
                                                               bool uid) override {
    std::lock_guard lk(box_->mu);
    std::vector<ImapNumUid> vals;
    for (size_t i = 0; i < box_->msgs.size(); ++i) {
      const auto& m = box_->msgs[i];
      bool match;
      if (criteria == "ALL")
        match = true;
      else if (criteria == "SEEN")
        match = m.flags.count("\\Seen") > 0;
      else if (criteria == "UNSEEN")
        match = m.flags.count("\\Seen") == 0;
      else if (criteria == "DELETED")
        match = m.flags.count("\\Deleted") > 0;
      else
        return {nullptr, commerr::Trace(ErrMemoryUnsupported)};
      // Every message gets a row. A non-matching one carries 0 as its number, and a match carries
      // its UID in UID mode or its sequence number otherwise, so callers must skip the zeros.
      vals.push_back({match ? (uid ? m.uid : i + 1) : 0, m.uid});
    }
    return {std::make_shared<memory_detail::ListIter<ImapSearchIter, ImapNumUid>>(vals), {}};
  }
  // The three int64_t arguments are not used. The destination gives the copies new UIDs through
  // its own Add.
  commerr::Error CopyTo(const ctx::Context&, const ImapMsgSet& set, int64_t, int64_t, int64_t,
                        const std::shared_ptr<ImapFolder>& dest) override {
    auto* to = dynamic_cast<MemoryFolder*>(dest.get());
    if (!to) return commerr::Trace(commerr::New("destination of another storage"));
    // The flags are gathered under the source lock and added after it is released, because Add
    // takes the destination's mutex. Copying within one box would otherwise lock the same
    // std::mutex twice.
    std::vector<std::set<std::string>> copies;
    {
      std::lock_guard lk(box_->mu);
      auto sel = memory_detail::Select(box_->msgs, set);
      if (!sel) return commerr::Trace(sel.error());
      for (size_t i : *sel) copies.push_back(box_->msgs[i].flags);
    }
    for (auto& f : copies) to->box_->Add(std::move(f));
    return {};
  }
  commerr::Result<uint64_t> GetCurrentMsgCount(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    return uint64_t(box_->msgs.size());
  }
  commerr::Result<uint64_t> GetUidNext(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    return box_->uid_next;
  }
  commerr::Result<uint64_t> GetUidValidity(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    return box_->uid_validity;
  }
  commerr::Result<uint64_t> GetUnseenCount(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    return uint64_t(std::count_if(box_->msgs.begin(), box_->msgs.end(),
                                  [](const auto& m) { return !m.flags.count("\\Seen"); }));
  }
  // The union of all messages' flags, sorted and each listed once.
  commerr::Result<std::vector<std::string>> ExistingFlags(const ctx::Context&) override {
    std::lock_guard lk(box_->mu);
    std::set<std::string> all;
    for (const auto& m : box_->msgs) all.insert(m.flags.begin(), m.flags.end());
    return std::vector<std::string>(all.begin(), all.end());
  }
  // Recent messages are not tracked, so the count is always 0.
  commerr::Result<uint64_t> CheckRecent(const ctx::Context&, bool) override { return uint64_t{0}; }
  commerr::Error Close(const ctx::Context&) override { return {}; }
  std::string GetName(const ctx::Context&) override { return name_; }
  bool IsReadOnly(const ctx::Context&) override { return read_only_; }
  // Only ExpungeReturnNums and GetStoreIter check the flag set here.
  commerr::Error SetReadOnly(const ctx::Context&, bool ro) override {
    read_only_ = ro;
    return {};
  }
  bool IsRecovery(const ctx::Context&) override { return false; }
  bool Shared(const ctx::Context&) override { return false; }

  // Folder tree, content and settings: not held here.
  commerr::Error AddFolder(const ctx::Context&, const std::string&) override { return No(); }
  commerr::Result<std::string> AddMsg(const ctx::Context&,
                                      const std::shared_ptr<MessageReaderWriter>&,
                                      TimePoint) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::shared_ptr<ImapFolder>> GetFolder(const ctx::Context&,
                                                         const std::string&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<TextMap> GetIMAPDefaultFolders(const ctx::Context&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<ImapBodyTexts> GetMsgBodystructure(const ctx::Context&,
                                                     const ImapMsgInfo&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::string> GetMsgEnvelopeFields(const ctx::Context&,
                                                    const ImapMsgInfo&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<TimePoint> GetMsgTime(const ctx::Context&, const ImapMsgInfo&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::vector<RuleStruct>> GetParsedRules(const ctx::Context&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(
      const ctx::Context&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::shared_ptr<ImapSubscription>> GetSubscription(const ctx::Context&) override {
    return commerr::Err(ErrMemoryUnsupported);
  }
  commerr::Result<std::vector<std::string>> GetSystemFolders(const ctx::Context&) override {
    // Gives INBOX whatever name_ this folder was opened with.
    return std::vector<std::string>{"INBOX"};
  }
  commerr::Result<int64_t> GetUsage(const ctx::Context&) override { return int64_t{0}; }
  commerr::Result<std::vector<std::string>> ListFolders(const ctx::Context&) override {
    return std::vector<std::string>{};
  }
  commerr::Error RemoveFolder(const ctx::Context&, const std::string&) override { return No(); }
  commerr::Error RenameFolder(const ctx::Context&, const std::string&,
                              const std::string&) override {
    return No();
  }
  commerr::Error SaveRules(const ctx::Context&, const std::vector<RuleStruct>&) override {
    return No();
  }

 private:
  // Traced at each call, so the error records where the unsupported call was made.
  static commerr::Error No() { return commerr::Trace(ErrMemoryUnsupported); }

  std::shared_ptr<MemoryMailbox> box_;
  std::string name_;
  bool read_only_ = false;
};

}  // namespace osteltypes::testing
