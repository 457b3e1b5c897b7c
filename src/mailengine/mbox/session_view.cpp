#include "mailengine/mbox/session_view.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/imap_errors.h"

namespace mailengine::mbox {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using namespace osteltypes;

namespace {

bool IsSetToken(std::string_view t) {
  return !t.empty() && t.find_first_not_of("0123456789:,*") == std::string_view::npos;
}

// Search keys that take arguments (RFC 3501 section 6.4.4), by the number they take.
int SearchArgs(std::string word) {
  word = helpers::utf8::AsciiUpper(word);
  static const char* kOne[] = {"BCC",       "BEFORE", "BODY",     "CC",         "FROM",
                               "KEYWORD",   "LARGER", "ON",       "SENTBEFORE", "SENTON",
                               "SENTSINCE", "SINCE",  "SMALLER",  "SUBJECT",    "TEXT",
                               "TO",        "UID",    "UNKEYWORD"};
  if (word == "HEADER") return 2;
  for (const char* k : kOne)
    if (word == k) return 1;
  return 0;
}

// "a:b,c" of ascending runs, adjacent and overlapping ones joined.
std::string RunsText(std::vector<std::pair<uint64_t, uint64_t>> runs) {
  std::sort(runs.begin(), runs.end());
  std::string out;
  for (size_t i = 0; i < runs.size();) {
    auto [lo, hi] = runs[i];
    while (++i < runs.size() && runs[i].first <= hi + 1) hi = std::max(hi, runs[i].second);
    if (!out.empty()) out += ',';
    out += std::to_string(lo);
    if (hi > lo) out += ':' + std::to_string(hi);
  }
  return out;
}

}  // namespace

void SessionView::Reset(std::shared_ptr<const UidRuns> uids) { uids_ = std::move(uids); }

Result<std::optional<std::string>> SessionView::ToUidSet(std::string_view set,
                                                         bool uid_form) const {
  const UidRuns& v = *uids_;
  if (!IsSetToken(set)) return Err(ErrImapSyntaxError);
  // An empty folder: every set, "*" included, names nothing.
  if (v.empty()) return std::optional<std::string>();
  const uint64_t top = uid_form ? v.back() : v.size();
  auto number = [&](std::string_view t, uint64_t& out) {
    if (t == "*") return (out = top), true;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size() && out > 0;
  };
  std::vector<std::pair<uint64_t, uint64_t>> picked;
  size_t start = 0;
  for (;;) {
    size_t comma = set.find(',', start);
    std::string_view item =
        set.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t colon = item.find(':');
    uint64_t lo = 0, hi = 0;
    if (!number(item.substr(0, colon), lo) ||
        !number(colon == std::string_view::npos ? item : item.substr(colon + 1), hi))
      return Err(ErrImapSyntaxError);
    if (lo > hi) std::swap(lo, hi);
    if (uid_form) {
      v.Within(lo, hi, picked);
    } else {
      // RFC 3501 section 9: a sequence number above the messages is a client error.
      if (hi > v.size()) return Err(ErrImapSyntaxError);
      // Ranks lo..hi are the UIDs from the lo-th to the hi-th.
      v.Within(v.At(lo), v.At(hi), picked);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (picked.empty()) return std::optional<std::string>();
  return std::optional<std::string>(RunsText(std::move(picked)));
}

SessionView::Uids SessionView::Remove(const Uids& gone) {
  Uids drop = gone;
  std::sort(drop.begin(), drop.end());
  Uids nums;
  for (uint64_t uid : drop)
    if (uint64_t n = uids_->NumOf(uid); n != 0 && (nums.empty() || n != nums.back()))
      nums.push_back(n);
  if (!nums.empty()) uids_ = std::make_shared<const UidRuns>(uids_->Without(drop));
  // Highest first: a removal renumbers only the messages after it, which are reported
  // already, so every number is the one the client holds when it reads it.
  std::reverse(nums.begin(), nums.end());
  return nums;
}

SessionView::Uids SessionView::Expunge(const UidRuns& current) {
  if (&current == uids_.get() || current == *uids_) return {};
  // Walked run by run: a large folder costs as much as its gaps, not its messages.
  Uids gone = uids_->Missing(current);
  if (gone.empty()) return {};
  return Remove(gone);
}

size_t SessionView::Grow(const UidRuns& current) {
  std::vector<std::pair<uint64_t, uint64_t>> fresh;
  current.Within(uids_->back() + 1, current.back(), fresh);
  if (fresh.empty()) return 0;
  UidRuns next = *uids_;
  size_t added = 0;
  for (auto [a, b] : fresh) {
    next.AppendRun(a, b);
    added += b - a + 1;
  }
  uids_ = std::make_shared<const UidRuns>(std::move(next));
  return added;
}

Result<std::string> SessionView::RewriteSearch(std::string_view criteria) const {
  std::string out;
  int pending = 0;  // argument tokens still owed to the last key
  size_t i = 0;
  while (i < criteria.size()) {
    char ch = criteria[i];
    if (ch == ' ' || ch == '\t' || ch == '(' || ch == ')') {
      out += ch;
      ++i;
      continue;
    }
    if (ch == '"') {
      // A quoted string is one argument; a backslash keeps the next character inside it.
      size_t j = i + 1;
      while (j < criteria.size() && criteria[j] != '"') j += criteria[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, criteria.size());
      out.append(criteria.substr(i, j - i));
      if (pending > 0) --pending;
      i = j;
      continue;
    }
    size_t j = i;
    while (j < criteria.size() &&
           std::string_view(" \t()\"").find(criteria[j]) == std::string_view::npos)
      ++j;
    std::string_view word = criteria.substr(i, j - i);
    i = j;
    if (pending > 0) {
      --pending;
      out.append(word);
    } else if (IsSetToken(word)) {
      auto uids = ToUidSet(word, false);
      if (!uids) return Err(uids.error());
      // A set naming no message of the view matches nothing.
      out += *uids ? "UID " + **uids : std::string("NOT ALL");
    } else {
      pending = SearchArgs(std::string(word));
      out.append(word);
    }
  }
  return out;
}

namespace {

// FETCH and STORE values whose UID the view holds, renumbered; the rest left out.
template <class Iface>
class ViewNumTextIter final : public Iface {
 public:
  ViewNumTextIter(std::shared_ptr<Iface> inner, std::shared_ptr<const UidRuns> uids)
      : inner_(std::move(inner)), uids_(std::move(uids)) {}
  Error Close(const Context& c) override { return inner_->Close(c); }
  bool Next(const Context& c) override {
    while (inner_->Next(c)) {
      cur_ = inner_->Val(c);
      if (!cur_) return true;  // the failure is the caller's to see
      cur_->num = uids_->NumOf(cur_->uid);
      if (cur_->num) return true;
    }
    return false;
  }
  // Handed over, not copied: a value may be a whole message, and it is read once.
  Result<ImapNumText> Val(const Context&) override { return std::move(cur_); }

 private:
  std::shared_ptr<Iface> inner_;
  std::shared_ptr<const UidRuns> uids_;
  Result<ImapNumText> cur_ = ImapNumText{};
};

class ViewSearch final : public ImapSearchIter {
 public:
  ViewSearch(std::shared_ptr<ImapSearchIter> inner, std::shared_ptr<const UidRuns> uids,
             bool uid_form)
      : inner_(std::move(inner)), uids_(std::move(uids)), uid_form_(uid_form) {}
  Error Close(const Context& c) override { return inner_->Close(c); }
  bool Next(const Context& c) override { return inner_->Next(c); }
  Result<ImapNumUid> Val(const Context& c) override {
    auto v = inner_->Val(c);
    if (!v || v->num == 0) return v;
    uint64_t num = uids_->NumOf(v->uid);
    v->num = num == 0 ? 0 : (uid_form_ ? v->uid : num);
    return v;
  }

 private:
  std::shared_ptr<ImapSearchIter> inner_;
  std::shared_ptr<const UidRuns> uids_;
  bool uid_form_;
};

template <class Iface, class V>
class NoValues final : public Iface {
 public:
  Error Close(const Context&) override { return {}; }
  bool Next(const Context&) override { return false; }
  Result<V> Val(const Context&) override { return Err(ErrImapSyntaxError); }
};

}  // namespace

std::shared_ptr<ImapFetchIter> ViewFetchIter(std::shared_ptr<ImapFetchIter> inner,
                                             std::shared_ptr<const UidRuns> uids) {
  return std::make_shared<ViewNumTextIter<ImapFetchIter>>(std::move(inner), std::move(uids));
}

std::shared_ptr<ImapStoreFlagsIter> ViewStoreIter(std::shared_ptr<ImapStoreFlagsIter> inner,
                                                  std::shared_ptr<const UidRuns> uids) {
  return std::make_shared<ViewNumTextIter<ImapStoreFlagsIter>>(std::move(inner), std::move(uids));
}

std::shared_ptr<ImapSearchIter> ViewSearchIter(std::shared_ptr<ImapSearchIter> inner,
                                               std::shared_ptr<const UidRuns> uids, bool uid_form) {
  return std::make_shared<ViewSearch>(std::move(inner), std::move(uids), uid_form);
}

std::shared_ptr<ImapFetchIter> EmptyFetchIter() {
  return std::make_shared<NoValues<ImapFetchIter, ImapNumText>>();
}

std::shared_ptr<ImapStoreFlagsIter> EmptyStoreIter() {
  return std::make_shared<NoValues<ImapStoreFlagsIter, ImapNumText>>();
}

}  // namespace mailengine::mbox
