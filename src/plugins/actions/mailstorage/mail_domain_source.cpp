/*
 * Registers this package's GetLocalDomains and GetDomainsSupportsCalendarsAndBooks as util's
 * mail-domain source, so util can reach them without calling the facades.
 */
#include "plugins/actions/mailstorage/mail_domain_source.h"

#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "util/own_senders.h"

namespace plugins::actions::mailstorage {

void InstallMailDomainSource() {
  util::SetMailDomainSource(
      {.LocalDomains = GetLocalDomains, .CalendarDomains = GetDomainsSupportsCalendarsAndBooks});
}

}  // namespace plugins::actions::mailstorage
