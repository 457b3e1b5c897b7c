/*
 * Implements the per-domain facades declared in the header. Each one builds named arguments, led
 * by "mail_domain", and runs a named action on the domain's storage plugin through Run, or through
 * RunAs when the answer must be of a given result kind. Incoming rules read from storage go
 * through rules_options::MigrateRules and are written back only when that reports a change. Each
 * edit of an outgoing list goes through ModifyOutgoingGlobalRules, which holds a per-domain mutex
 * from the read to the write so that concurrent edits in this process do not overwrite each other.
 */
#include "plugins/actions/mailstorage/rules_recovery.h"

#include <cctype>
#include <map>
#include <mutex>

#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/values.h"
#include "libs/rules_options/rules_options.h"
#include "plugins/actions/mailstorage/domain_actions.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::DoArgs;
using osteltypes::Integer;
using osteltypes::RecordList;
using osteltypes::RuleStruct;
using osteltypes::Text;

// A sentinel: RemoveOutgoingGlobalRule returns it bare and UpdateOutgoingGlobalRule traces it, so
// callers should test it with commerr::Is.
const commerr::Error ErrNoRuleWithIndex = commerr::New("no rule with this index");

namespace {

Result<RuleList> ReadRules(const Context& c, const std::string& domain, std::string_view action) {
  // The answer must be a RecordList<RuleStruct>. Any other kind fails inside RunAs.
  auto r = RunAs<RecordList<RuleStruct>>(c, domain, action, {{"mail_domain", Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

Error SaveRules(const Context& c, const std::string& domain, std::string_view action,
                const RuleList& rules) {
  // The whole list is sent as one RecordList under "rules". The storage replaces its list, and no
  // rule is merged one by one.
  return Run(c, domain, action,
             {{"mail_domain", Text(domain)}, {"rules", RecordList<RuleStruct>(rules)}});
}

Result<int64_t> DailyCount(const Context& c, const std::string& domain, const std::string& sender,
                           const char* type) {
  // type names which counter to read, "internal_count" or "external_count". Both getters share
  // this one action.
  auto r = RunAs<Integer>(
      c, domain, "get_daily_sent_msg_count",
      {{"mail_domain", Text(domain)}, {"email", Text(sender)}, {"type", Text(type)}});
  if (!r) return Err(r.error());
  return r;
}

// The lock of one domain's outgoing list, held from its read to its write; one per domain
// whose list was ever changed, kept for the life of the process.
std::unique_lock<std::mutex> LockOutgoingList(const std::string& domain) {
  // mu guards only the map. It is released before the domain's own mutex is taken, so waiting on
  // one domain never blocks the lookup for another.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::string key = domain;
  // The key is ASCII-lowercased, so "A.test" and "a.test" share one lock.
  key = helpers::utf8::AsciiLower(key);
  std::mutex* m;
  {
    std::lock_guard lk(mu);
    // operator[] inserts a null slot the first time a domain is seen, and the mutex is created
    // right after.
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The raw pointer stays valid after mu is released, because map entries are never erased and
    // the unique_ptr keeps the mutex in place.
    m = slot.get();
  }
  // The lock is taken outside mu and moved out to the caller, who holds it until the returned
  // object is destroyed.
  return std::unique_lock(*m);
}

bool InList(const RuleList& rules, int64_t index) {
  // The sign is checked first so the cast to unsigned can't wrap. With 3 rules, indices 0 to 2
  // pass, while 3 and -1 fail.
  return index >= 0 && static_cast<uint64_t>(index) < rules.size();
}

}  // namespace

Result<RuleList> GetParsedGlobalRules(const Context& c, const std::string& domain) {
  auto rules = ReadRules(c, domain, "get_parsed_global_rules");
  if (!rules) return Err(rules.error());
  // A successful read is converted through ParsedGlobalRules, so both entry points share the
  // migration and write-back.
  return ParsedGlobalRules(c, domain, std::move(*rules));
}

Result<RuleList> ParsedGlobalRules(const Context& c, const std::string& domain, RuleList read) {
  // MigrateRules edits read in place and returns true only when some rule changed, so a list
  // already converted causes no write.
  if (rules_options::MigrateRules(read)) {
    // If the write fails, the error is returned and the converted list is dropped. The storage
    // keeps the older form and converts again on the next read.
    if (Error err = SaveGlobalRules(c, domain, read)) return Err(err);
  }
  return read;
}

Error SaveGlobalRules(const Context& c, const std::string& domain, const RuleList& rules) {
  return SaveRules(c, domain, "save_global_rules", rules);
}

Result<RuleList> GetParsedOutgoingGlobalRules(const Context& c, const std::string& domain) {
  auto rules = ReadRules(c, domain, "get_parsed_outgoing_global_rules");
  if (!rules) return Err(rules.error());
  // Outgoing rules are returned as read, with no migration.
  return rules;
}

Error SaveOutgoingGlobalRules(const Context& c, const std::string& domain, const RuleList& rules) {
  return SaveRules(c, domain, "save_outgoing_global_rules", rules);
}

Error ModifyOutgoingGlobalRules(const Context& c, const std::string& domain,
                                const std::function<Error(RuleList&)>& change) {
  // The lock lives until this function returns, so it covers the read, the change and the save.
  auto lock = LockOutgoingList(domain);
  auto rules = GetParsedOutgoingGlobalRules(c, domain);
  // A read failure is traced, while an error from change is returned exactly as change gave it.
  if (!rules) return Trace(rules.error());
  if (Error e = change(*rules)) return e;
  return SaveOutgoingGlobalRules(c, domain, *rules);
}

Error AddOutgoingGlobalRule(const Context& c, const std::string& domain,
                            std::shared_ptr<RuleStruct> rule) {
  // The lambda runs before ModifyOutgoingGlobalRules returns, so capturing rule by reference is
  // sound.
  return ModifyOutgoingGlobalRules(c, domain, [&](RuleList& rules) -> Error {
    rules.push_back(std::move(rule));
    return {};
  });
}

Error UpdateOutgoingGlobalRule(const Context& c, const std::string& domain,
                               std::shared_ptr<RuleStruct> rule, int64_t index) {
  return ModifyOutgoingGlobalRules(c, domain, [&](RuleList& rules) -> Error {
    if (!InList(rules, index)) return Trace(ErrNoRuleWithIndex);
    // InList has already ruled out negatives, so the cast to size_t is exact.
    rules[static_cast<size_t>(index)] = std::move(rule);
    return {};
  });
}

Error RemoveOutgoingGlobalRule(const Context& c, const std::string& domain, int64_t index) {
  return ModifyOutgoingGlobalRules(c, domain, [&](RuleList& rules) -> Error {
    // The sentinel is returned bare, and equality with ErrNoRuleWithIndex holds.
    if (!InList(rules, index)) return ErrNoRuleWithIndex;
    // Later rules shift down, so removing index 0 from a, b, c leaves b, c.
    rules.erase(rules.begin() + index);
    return {};
  });
}

Result<bool> GetRecoveryHide(const Context& c, const std::string& domain, const std::string& user) {
  auto r = RunAs<osteltypes::Flag>(c, domain, "recovery_get_hide",
                                   {{"mail_domain", Text(domain)}, {"user", Text(user)}});
  if (!r) return Err(r.error());
  return r;
}

Error SetRecoveryHide(const Context& c, const std::string& domain, const std::string& user,
                      bool hide) {
  return Run(
      c, domain, "recovery_set_hide",
      {{"mail_domain", Text(domain)}, {"user", Text(user)}, {"hide", osteltypes::Flag(hide)}});
}

Result<bool> IsRecoveryEnabled(const Context& c, const std::string& domain) {
  auto r =
      RunAs<osteltypes::Flag>(c, domain, "recovery_is_enabled", {{"mail_domain", Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

Result<uint64_t> GetDelMsgCount(const Context& c, const std::string& local_part,
                                const std::string& domain, const std::string& path) {
  auto r = RunAs<osteltypes::Count>(
      c, domain, "get_deleted_msg_count",
      {{"local_part", Text(local_part)}, {"mail_domain", Text(domain)}, {"path", Text(path)}});
  if (!r) return Err(r.error());
  return r;
}

Error ResetDailySentMsgCount(const Context& c, const std::string& domain) {
  return Run(c, domain, "reset_daily_sent_msg_count", {{"mail_domain", Text(domain)}});
}

Error IncDailySentMsgCount(const Context& c, const std::string& domain, const std::string& sender,
                           int64_t internal_count, int64_t external_count) {
  // Returning before any lookup means two zero counts succeed even for a domain with no storage.
  if (internal_count == 0 && external_count == 0) return {};
  // Both counts are sent even when one is 0. Incrementing by (1, 0) still passes external_count 0.
  return Run(c, domain, "inc_daily_sent_msg_count",
             {{"mail_domain", Text(domain)},
              {"email", Text(sender)},
              {"internal_count", Integer(internal_count)},
              {"external_count", Integer(external_count)}});
}

Result<int64_t> GetInternalDailySentMsgCount(const Context& c, const std::string& domain,
                                             const std::string& sender) {
  return DailyCount(c, domain, sender, "internal_count");
}

Result<int64_t> GetExternalDailySentMsgCount(const Context& c, const std::string& domain,
                                             const std::string& sender) {
  return DailyCount(c, domain, sender, "external_count");
}

}  // namespace plugins::actions::mailstorage
