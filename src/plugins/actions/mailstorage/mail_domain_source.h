// Hands the local-domain lookups of this package to the address helpers of util (which sit
// below the facades and cannot call them directly).
#pragma once

namespace plugins::actions::mailstorage {

// Installs GetLocalDomains and GetDomainsSupportsCalendarsAndBooks as util's mail-domain
// source. Call once at start-up, before the first pass.
void InstallMailDomainSource();

}  // namespace plugins::actions::mailstorage
