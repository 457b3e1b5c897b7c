// The system's own sender addresses: the delivery daemon that signs delivery reports and
// the calendar notifier that sends invitations. Mail from or to them is treated apart.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace util {

// The sender put in place of an allowed empty sender: a mailbox in a reserved domain that
// can never be a mail domain here. Notices and automatic replies never go to it.
inline constexpr const char* kInternalSender = "mailer-daemon@ostel.invalid";

// Where these helpers learn the mail domains. The mail-storage facades answer both
// questions; the server installs them at start-up with SetMailDomainSource, tests
// install their own.
struct MailDomainSource {
  // The local mail domains, in registry order, as the registry writes them.
  std::function<commerr::Result<std::vector<std::string>>(const ctx::Context&)> LocalDomains;
  // The local domains whose mail storage keeps calendars and address books.
  std::function<commerr::Result<std::vector<std::string>>(const ctx::Context&)> CalendarDomains;
};

// "mail domain source not installed": the answer of a lookup that was never installed.
extern const commerr::Error ErrNoMailDomainSource;

// Installs the lookups (replacing earlier ones); an empty member stays unanswered.
void SetMailDomainSource(MailDomainSource src);

// Whether sender, parsed as one address, is "delivery-daemon@" and a local domain
// (without regard to case). Never fails: a failure is logged at debug level and
// answers false.
bool IsDeliveryDaemon(const ctx::Context& c, const std::string& sender);

// The local part of the calendar notifier's address: the setting CalSenderLP, or
// "calendars" when it is empty. Throws (commerr::Panic) when the setting cannot be read.
std::string CalendarSenderLP(const ctx::Context& c);

// Whether address is the calendar notifier of a local domain that keeps calendars: its
// domain part exactly one of those domains and its local part exactly CalendarSenderLP.
// A text without "@" is not the notifier, and neither is another local part: the domain
// lists are read (and their failures answered) only for the notifier's local part.
commerr::Result<bool> IsCalendarSender(const ctx::Context& c, const std::string& address);

}  // namespace util
