#include "cmd/ostelsrv/daily_job.h"

#include <ctime>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "security/bans.h"

namespace ostelsrv {
std::chrono::seconds UntilMidnight(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_sec = 0;
  tm.tm_min = 0;
  tm.tm_hour = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  std::time_t next = std::mktime(&tm);
  return std::chrono::seconds(next > now ? next - now : 1);
}

DailyJob::DailyJob(const ctx::Context& pass) {
  auto err = task_.Go([pass] {
    // A throw ends that day's run only; the next midnight runs again.
    while (!pass.Wait(UntilMidnight(std::time(nullptr))))
      server::RunGuarded("daily job", [&] { Run(pass); });
  });
  if (err) journal::Debug(pass, err);
}

DailyJob::~DailyJob() = default;  // the task group joins

void DailyJob::Run(const ctx::Context& pass) {
  journal::Debug(pass, "start mailstorage daily reset");
  auto cv = ctx_funcs::GetCtxValues(pass);
  if (!cv->Settings) return;
  // Expired bans and failure records stop counting at once; here they leave the lists.
  if (auto e = security::CleanExpired(pass)) journal::Debug(pass, commerr::Trace(e));
  auto domains = plugins::actions::mailstorage::GetLocalDomains(pass);
  if (!domains) {
    journal::Debug(pass, commerr::Trace(domains.error()));
    return;
  }
  for (const auto& d : *domains) {
    if (auto e = plugins::actions::mailstorage::ResetDailySentMsgCount(pass, d))
      journal::Debug(pass, commerr::Trace(e));
  }
}

}  // namespace ostelsrv
