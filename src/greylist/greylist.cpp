#include "greylist/greylist.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelfuncs/raw_keys.h"
#include "libs/ostelsettings/settings.h"

namespace greylist {
namespace {

using namespace ostelfuncs;

const std::string kGrey = "greylist|greylisted";
const std::string kWhite = "greylist|whitelisted";
const std::string kLastClean = "greylist|lastClean";
const std::string kLock = "greylist|cleanExpiredLock";

std::mutex clock_mu;
Clock& CurrentClock() {
  static Clock clock;
  return clock;
}

int64_t Now() {
  std::lock_guard lock(clock_mu);
  if (CurrentClock()) return CurrentClock()();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Encode(const std::string& v) {
  std::string out;
  for (unsigned char ch : v) {
    if (ch == '%' || ch == '|' || ch == ',' || ch < 0x20 || ch == 0x7F)
      out += fmt::format("%{:02X}", ch);
    else
      out += static_cast<char>(ch);
  }
  return out;
}

std::string Stamp(const std::string& list, const std::string& record) {
  return list + "|" + record + "|timestamp";
}

void RemoveExpired(const ctx::Context& c, const std::string& list, int64_t lifetime_sec,
                   int64_t now) {
  for (const std::string& rec : MustGetStringList(c, list)) {
    std::string key = Stamp(list, rec);
    if (now - lifetime_sec < MustGetInt(c, key)) continue;
    StringListMustExclude(c, list, rec);
    MustDel(c, key);
  }
}

commerr::Error cleanExpired(const ctx::Context& c) {
  const auto& grey = ctx_funcs::GetCtxParams(c)->SMTP->GreyList;
  int64_t now = Now();
  int64_t interval = 0;
  bool locked = false;
  commerr::Error err = noerrors::PanicToError([&] {
    int64_t lock = MustGetInt(c, kLock);
    interval = grey.CleanExpiredGreyRecordsIntervalSec.MustGet(c);
    if (lock > 0 && now - lock < interval) return;
    MustSetInt(c, kLock, now);
    locked = true;
    int64_t last = MustGetInt(c, kLastClean);
    if (last > 0 && now - last < interval) return;
    RemoveExpired(c, kGrey, grey.RecordLifetimeHours.MustGet(c) * 3600, now);
    RemoveExpired(c, kWhite, grey.WhitelistRecordLifetimeHours.MustGet(c) * 3600, now);
    MustSetInt(c, kLastClean, now);
  });
  if (locked) {
    commerr::Error rel = noerrors::PanicToError([&] { MustSetInt(c, kLock, 0); });
    if (rel) journal::Debug(c, rel);
  }
  if (err) return commerr::Trace(err);
  return {};
}

}  // namespace

Clock SetClock(Clock clock) {
  std::lock_guard lock(clock_mu);
  std::swap(CurrentClock(), clock);
  return clock;
}

std::string Record(const std::string& ip, const std::string& sender) {
  return Encode(ip) + "," + Encode(sender);
}

bool Greylist::Whitelisted(const ctx::Context& c, const std::string& ip,
                           const std::string& sender) const {
  return StrListContains(c, kWhite, Record(ip, sender));
}

bool Greylist::Greylisted(const ctx::Context& c, const std::string& ip,
                          const std::string& sender) const {
  return StrListContains(c, kGrey, Record(ip, sender));
}

commerr::Error Greylist::AddInGrey(const ctx::Context& c, const std::string& ip,
                                   const std::string& sender) const {
  std::string rec = Record(ip, sender);
  commerr::Error err = noerrors::PanicToError([&] {
    if (!StrListContains(c, kGrey, rec)) StringListMustAppend(c, kGrey, rec);
    MustSetInt(c, Stamp(kGrey, rec), Now());
  });
  if (err) return commerr::Trace(err);
  return {};
}

commerr::Error Greylist::RefreshWhitelist(const ctx::Context& c, const std::string& ip,
                                          const std::string& sender) const {
  std::string rec = Record(ip, sender);
  commerr::Error err = noerrors::PanicToError([&] {
    if (StrListContains(c, kWhite, rec)) MustSetInt(c, Stamp(kWhite, rec), Now());
  });
  if (err) return commerr::Trace(err);
  return {};
}

commerr::Error Greylist::MoveToWhitelist(const ctx::Context& c, const std::string& ip,
                                         const std::string& sender) const {
  std::string rec = Record(ip, sender);
  commerr::Error err = noerrors::PanicToError([&] {
    if (StrListContains(c, kWhite, rec) || !StrListContains(c, kGrey, rec)) return;
    StringListMustAppend(c, kWhite, rec);
    MustSetInt(c, Stamp(kWhite, rec), Now());
    StringListMustExclude(c, kGrey, rec);
    MustDel(c, Stamp(kGrey, rec));
  });
  if (err) return commerr::Trace(err);
  return {};
}

commerr::Result<Greylist> NewGreylist(const ctx::Context& c) {
  if (commerr::Error err = cleanExpired(c)) return commerr::Err(err);
  return Greylist{};
}

}  // namespace greylist
