/*
 * Turns MB quotas from the user database and the storage into KiB, falling back from the user's
 * own quota to the storage default. Both functions map any failed lookup to -1 with a traced error
 * through Failed.
 */
#include "plugins/actions/quota/quota.h"

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::quota {

namespace {

// One MB counts as 1024 KiB here, so 100 MB gives 102400.
constexpr int64_t kKiBPerMB = 1024;

osteltypes::ValueAndError<int64_t> Failed(const commerr::Error& err) {
  return {-1, commerr::Trace(err)};
}

}  // namespace

osteltypes::ValueAndError<int64_t> GetUserQuota(const ctx::Context& c, const std::string& user) {
  auto own = userdb::UserQuotaMB(c, user);
  if (!own) return Failed(own.error());
  // Zero passes this test and stays 0 after scaling, which keeps its meaning of no limit.
  if (*own >= 0) return {*own * kKiBPerMB, {}};
  // A negative quota: the user database sets none for this user.
  auto def = mailstorage::GetDefaultQuota(c, user);
  if (!def) return Failed(def.error());
  return {*def * kKiBPerMB, {}};
}

osteltypes::ValueAndError<int64_t> GetUserTrashQuota(const ctx::Context& c,
                                                     const std::string& user) {
  auto q = GetUserQuota(c, user);
  if (q.err) return Failed(q.err);
  auto extra = mailstorage::GetTrashAdditionalQuota(c, user);
  if (!extra) return Failed(extra.error());
  // Worked example: own 100 MB and an extra 10 MB give 102400 + 10240 = 112640 KiB. With own quota
  // 0 the result is only the extra allowance, 10240.
  return {q.value + *extra * kKiBPerMB, {}};
}

}  // namespace plugins::actions::quota
