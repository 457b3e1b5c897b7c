// One rule of the global or a mailbox's incoming list, by position, for the rule editors.
#include <cctype>
#include <map>
#include <mutex>

#include "libs/helpers/utf8/utf8.h"
#include "mailengine/rules/incoming/incoming.h"
#include "plugins/actions/mailstorage/rules_recovery.h"

namespace mailengine::rules {

using commerr::Err;
using commerr::Trace;
using osteltypes::RuleStruct;
using plugins::actions::mailstorage::ErrNoRuleWithIndex;

namespace {

// The lock of one list, held from its read to its write. Locks are kept for the life of
// the process: one per domain and per mailbox whose rules were ever changed.
std::unique_lock<std::mutex> LockList(const std::string& key) {
  // The outer mutex guards only the map lookup, and the per-list mutex is taken after it is
  // released, so a slow read or write of one list does not hold up lookups for other lists.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* m;
  {
    std::lock_guard lk(mu);
    // operator[] adds an empty slot for a new key. Entries are never erased, so the same key
    // always maps to the same mutex, and the raw pointer stays valid after mu is released.
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The returned lock holds the list's mutex until the caller's lock object goes out of scope.
  return std::unique_lock(*m);
}

// The sign is checked before the cast, so -1 cannot wrap to a huge unsigned value. With size 3,
// indexes 0 to 2 pass and both 3 and -1 fail.
bool InList(size_t size, int64_t index) {
  return index >= 0 && static_cast<uint64_t>(index) < size;
}

// The two lists as one kind: read whole, write whole.
struct GlobalList {
  const Context& c;
  std::string domain;
  // The whole key is lowercased, so "A.test" and "a.test" share one lock as "global|a.test".
  std::string Key() const {
    std::string key = "global|" + domain;
    key = helpers::utf8::AsciiLower(key);
    return key;
  }
  // Null entries are dropped here, so an index counts only non-null rules, and a Write after this
  // Read saves the list without them.
  Result<std::vector<RuleStruct>> Read() const {
    auto rules = plugins::actions::mailstorage::GetParsedGlobalRules(c, domain);
    if (!rules) return Err(rules.error());
    std::vector<RuleStruct> out;
    for (const auto& r : *rules)
      if (r) out.push_back(*r);
    return out;
  }
  Error Write(const std::vector<RuleStruct>& rules) const {
    plugins::actions::mailstorage::RuleList list;
    // Write saves each rule as a fresh shared copy of the vector element.
    for (const auto& r : rules) list.push_back(std::make_shared<RuleStruct>(r));
    return plugins::actions::mailstorage::SaveGlobalRules(c, domain, list);
  }
};

struct MailboxList {
  const Context& c;
  mbox::MBox& box;
  std::string Key() const { return "mailbox|" + box.email(); }
  Result<std::vector<RuleStruct>> Read() const { return box.GetParsedRules(c); }
  Error Write(const std::vector<RuleStruct>& rules) const { return box.SaveRules(c, rules); }
};

template <class List>
Result<RuleStruct> Get(const List& list, int64_t index) {
  auto rules = list.Read();
  if (!rules) return Err(rules.error());
  if (!InList(rules->size(), index)) return Err(ErrNoRuleWithIndex);
  // The rule is moved out of the local copy that Read returned.
  return std::move((*rules)[static_cast<size_t>(index)]);
}

// Reads the list under its lock, lets change edit it, and writes it unless change failed.
template <class List, class Change>
Error Modify(const List& list, Change change) {
  // The lock is held from before Read until after Write, so two edits of the same list cannot
  // interleave and lose one change.
  auto lock = LockList(list.Key());
  auto rules = list.Read();
  if (!rules) return Trace(rules.error());
  // When change fails, nothing is written, and any edits it made to the in-memory copy are
  // dropped.
  if (Error e = change(*rules)) return Trace(e);
  if (Error e = list.Write(*rules)) return Trace(e);
  return {};
}

Error Append(std::vector<RuleStruct>& rules, RuleStruct& rule) {
  rules.push_back(std::move(rule));
  return {};
}

Error Replace(std::vector<RuleStruct>& rules, RuleStruct& rule, int64_t index) {
  if (!InList(rules.size(), index)) return ErrNoRuleWithIndex;
  rules[static_cast<size_t>(index)] = std::move(rule);
  return {};
}

Error Erase(std::vector<RuleStruct>& rules, int64_t index) {
  if (!InList(rules.size(), index)) return ErrNoRuleWithIndex;
  // Later rules shift down by one: erasing index 1 of [a, b, c] leaves [a, c], with c now at index
  // 1.
  rules.erase(rules.begin() + index);
  return {};
}

}  // namespace

Result<RuleStruct> GetGlobalRule(const Context& c, const std::string& domain, int64_t index) {
  return Get(GlobalList{c, domain}, index);
}

Error AddGlobalRule(const Context& c, const std::string& domain, RuleStruct rule) {
  // The lambda captures rule by reference; Modify calls it once while rule is still alive, and
  // Append moves it into the list.
  return Modify(GlobalList{c, domain}, [&](auto& rules) { return Append(rules, rule); });
}

Error UpdateGlobalRule(const Context& c, const std::string& domain, RuleStruct rule,
                       int64_t index) {
  return Modify(GlobalList{c, domain}, [&](auto& rules) { return Replace(rules, rule, index); });
}

Error RemoveGlobalRule(const Context& c, const std::string& domain, int64_t index) {
  return Modify(GlobalList{c, domain}, [&](auto& rules) { return Erase(rules, index); });
}

Result<RuleStruct> GetRule(const Context& c, mbox::MBox& box, int64_t index) {
  return Get(MailboxList{c, box}, index);
}

Error AddRule(const Context& c, mbox::MBox& box, RuleStruct rule) {
  return Modify(MailboxList{c, box}, [&](auto& rules) { return Append(rules, rule); });
}

Error UpdateRule(const Context& c, mbox::MBox& box, RuleStruct rule, int64_t index) {
  return Modify(MailboxList{c, box}, [&](auto& rules) { return Replace(rules, rule, index); });
}

Error RemoveRule(const Context& c, mbox::MBox& box, int64_t index) {
  return Modify(MailboxList{c, box}, [&](auto& rules) { return Erase(rules, index); });
}

// change receives the whole list under the lock; the list is written only if change returns no
// error.
Error ModifyGlobalRules(const Context& c, const std::string& domain, const RulesChange& change) {
  return Modify(GlobalList{c, domain}, change);
}

Error ModifyRules(const Context& c, mbox::MBox& box, const RulesChange& change) {
  return Modify(MailboxList{c, box}, change);
}

}  // namespace mailengine::rules
