/*
 * Answers whether an address is one of the system's own senders, using mail-domain lookups
 * installed into a process-wide slot. SetMailDomainSource swaps a shared, immutable
 * MailDomainSource under g_mu. Each query copies the current pointer and then calls its lookups
 * without the lock, so a replacement never disturbs a query in flight. Until a source is
 * installed, the slot holds an empty one, so every domain lookup fails with ErrNoMailDomainSource.
 * IsCalendarSender checks the cheap local-part setting first and reads the local and calendar
 * domain lists only after that.
 */
#include "util/own_senders.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelmail/address.h"
#include "libs/ostelsettings/settings.h"
#include "util/sender_pattern.h"

namespace util {

const commerr::Error ErrNoMailDomainSource = commerr::New("mail domain source not installed");

namespace {

using commerr::Result;

// Set once at start-up, read by every task afterwards.
std::mutex g_mu;
// A function-local static, so the slot exists before any caller; it is read and written only under
// g_mu.
std::shared_ptr<const MailDomainSource>& Source() {
  static std::shared_ptr<const MailDomainSource> s = std::make_shared<MailDomainSource>();
  return s;
}

std::shared_ptr<const MailDomainSource> CurrentSource() {
  std::lock_guard lk(g_mu);
  return Source();
}

Result<std::vector<std::string>> LocalDomains(const ctx::Context& c) {
  auto s = CurrentSource();
  // An empty std::function means nothing was installed for this question.
  if (!s->LocalDomains) return commerr::Err(ErrNoMailDomainSource);
  return s->LocalDomains(c);
}

Result<std::vector<std::string>> CalendarDomains(const ctx::Context& c) {
  auto s = CurrentSource();
  if (!s->CalendarDomains) return commerr::Err(ErrNoMailDomainSource);
  return s->CalendarDomains(c);
}

// Exact, case-sensitive comparison.
bool Holds(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void SetMailDomainSource(MailDomainSource src) {
  // Built before the lock is taken, so the critical section holds only the pointer swap.
  auto p = std::make_shared<const MailDomainSource>(std::move(src));
  std::lock_guard lk(g_mu);
  Source() = std::move(p);
}

bool IsDeliveryDaemon(const ctx::Context& c, const std::string& sender) {
  auto domains = LocalDomains(c);
  if (!domains) {
    journal::Debug(c, commerr::Trace(domains.error()));
    return false;
  }
  auto addr = ostelmail::ParseAddress(sender);
  if (!addr) {
    journal::Debug(c, commerr::Trace(addr.error()));
    return false;
  }
  std::string got = helpers::utf8::ToLower(addr->Address);
  for (const std::string& d : *domains)
    if (got == "delivery-daemon@" + helpers::utf8::ToLower(d)) return true;
  return false;
}

std::string CalendarSenderLP(const ctx::Context& c) {
  std::string lp = ctx_funcs::GetCtxParams(c)->Cals->SenderLP.MustGet(c);
  return lp.empty() ? "calendars" : lp;
}

Result<bool> IsCalendarSender(const ctx::Context& c, const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) return false;
  std::string local = address.substr(0, at);
  std::string domain = address.substr(at + 1);
  // Cuts at a second "@": "a@b@c" gives local part "a" and domain "b".
  domain = domain.substr(0, domain.find('@'));

  // The local part settles nearly every address with one settings read; the domain lists
  // (each a walk over the mail storages) are read only for the notifier's local part.
  std::string lp;
  // CalendarSenderLP throws when the setting cannot be read; the throw becomes an error result
  // here.
  if (auto e = noerrors::PanicToError([&] { lp = CalendarSenderLP(c); })) return commerr::Err(e);
  if (local != lp) return false;

  auto locals = LocalDomains(c);
  if (!locals) {
    auto e = commerr::Trace(locals.error());
    journal::Debug(c, e);
    return commerr::Unexpected(e);
  }
  if (!Holds(*locals, domain)) return false;

  auto cal = CalendarDomains(c);
  if (!cal) {
    auto e = commerr::Trace(cal.error());
    journal::Debug(c, e);
    return commerr::Unexpected(e);
  }
  return Holds(*cal, domain);
}

}  // namespace util
