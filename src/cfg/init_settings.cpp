/*
 * Writes each settings key's default through the settings tree carried in the context, and decides
 * when to do so. InitSettings runs the MustSet calls inside noerrors::PanicToError, so the first
 * failed write ends the sequence and comes back as an error, leaving earlier writes in place.
 * InitSettingsIfFirstStart reads ServerName and calls InitSettings only when the read succeeds
 * with an empty value. ServerName is written first, so after even a partial run later passes see a
 * name and write nothing.
 */
#include "cfg/init_settings.h"

#include <filesystem>
#include <string>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"

namespace cfg {
namespace {

// dataDir joined with "..", "certs" and the file, cleaned: /srv/mail/data gives
// /srv/mail/certs/<file>.
std::string CertPath(const std::string& data_dir, const char* file) {
  namespace fs = std::filesystem;
  // Examples: "/srv/mail/data/" gives "/srv/mail/certs/cert.pem", "data" gives "certs/cert.pem",
  // "" gives "../certs/cert.pem", and "/" gives "/certs/cert.pem", since "/.." normalises to "/".
  return (fs::path(data_dir) / ".." / "certs" / file).lexically_normal().generic_string();
}

}  // namespace

commerr::Error InitSettings(const ctx::Context& c) {
  auto s = ctx_funcs::GetCtxParams(c);
  // Taken once from the pass's context values and used for VarDir and both certificate paths.
  const std::string data_dir = ctx_funcs::GetCtxValues(c)->DataDir;
  // A failing MustSet leaves the lambda there; PanicToError returns that failure as err, and the
  // writes after it are skipped.
  commerr::Error err = noerrors::PanicToError([&] {
    // ServerName must stay first, so that a run stopped by a later failure still marks the
    // database as initialised.
    s->Srv->ServerName.MustSet(c, kDefaultServerName);
    s->Srv->MsgSizeLimit.MustSet(c, 30);
    s->Srv->MigrationMode.MustSet(c, false);
    s->Srv->LocalhostIP.MustSet(c, "127.0.0.1");
    s->Srv->VarDir.MustSet(c, data_dir);
    s->SMTP->ListenIP.MustSet(c, "0.0.0.0");
    s->SMTP->PlainListenPort.MustSet(c, 25);
    s->SMTP->SslListenPort.MustSet(c, 465);
    s->SMTP->MaxClients.MustSet(c, 100);
    s->SMTP->Access.FullAllowedHosts.MustSet(c, {"127.0.0.1", "::1"});
    s->SMTP->Access.AllowEmptySenderForFullAllowedHosts.MustSet(c, false);
    s->SMTP->Access.BlackWhiteLists.MustSet(c, true);
    s->SMTP->GreyList.Enable.MustSet(c, true);
    s->SMTP->GreyList.RecordLifetimeHours.MustSet(c, 24);
    s->SMTP->GreyList.WhitelistRecordLifetimeHours.MustSet(c, 720);
    s->SMTP->GreyList.CleanExpiredGreyRecordsIntervalSec.MustSet(c, 300);
    s->SMTP->GreyList.SkipDomains.MustSet(c, {"gmail.com", "mail.ru"});
    s->SMTP->DNSBL.Enable.MustSet(c, true);
    s->SMTP->DNSBL.ListedAtThreshold.MustSet(c, 3);
    s->SMTP->SPF.BlockSpfFailedSenders.MustSet(c, true);
    s->SMTP->SPF.AllowSPFNoneOrNeutral.MustSet(c, false);
    s->Queue->ConcurrentJobs.MustSet(c, 4);
    s->Queue->JobTtlMinutes.MustSet(c, 15);
    s->Queue->RetryStrategy.MustSet(c, {300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800});
    s->Queue->SendMessages.RemoteTLSMinVer.MustSet(c, "1.2");
    s->Queue->SendMessages.TimeoutSec.MustSet(c, 120);
    s->LMTP->Delivery.MustSet(c, false);
    s->LMTP->Host.MustSet(c, "127.0.0.1");
    s->LMTP->Port.MustSet(c, 24);
    s->IMAP->ListenIP.MustSet(c, "0.0.0.0");
    s->IMAP->PlainListenPort.MustSet(c, 143);
    s->IMAP->SslListenPort.MustSet(c, 993);
    s->IMAP->MaxClients.MustSet(c, 1000);
    s->IMAP->PathSep.MustSet(c, ".");
    s->Web->InboxCn.MustSet(c, "Входящие");
    s->SpamAV->MilterScan.MustSet(c, false);
    s->SpamAV->MilterHostPort.MustSet(c, "");
    s->SpamAV->MilterNetTimeout.MustSet(c, 300);
    s->TransportEnc->SslCert.MustSet(c, CertPath(data_dir, "cert.pem"));
    s->TransportEnc->SslKey.MustSet(c, CertPath(data_dir, "key.pem"));
    s->Auth->MasterUserSep.MustSet(c, "*");
    s->Auth->NeedTLS.MustSet(c, false);
    s->Auth->Security.Enable.MustSet(c, true);
    s->Auth->Security.MaxFailedAuthAttempts.MustSet(c, 3);
    s->Auth->Security.FailedAuthLookupMinutes.MustSet(c, 60);
    s->Auth->Security.BanTimeMinutes.MustSet(c, 60);
    s->Auth->Security.FailedAuthWhitelist.MustSet(c, {"127.0.0.1", "::1"});
    s->System->UserDBProviders.MustSet(c, {});
    s->System->MailStorages.MustSet(c, {});
    s->System->SmtpQueue.MustSet(c, "");
    s->Log->ConnOpenClose.MustSet(c, false);
    s->Reports->AllowNotifyExternalUsers.MustSet(c, false);
    s->Reports->RetryBeforeNotify.MustSet(c, 2);
    s->HTTP->PlainPort.MustSet(c, 8808);
    s->HTTP->SslPort.MustSet(c, 8809);
    s->Cals->ShowFromNWeeks.MustSet(c, 2);
    s->Cals->ShowToNWeeks.MustSet(c, 52);
    s->Cals->AllowFreebusy.MustSet(c, true);
    s->Cals->SenderLP.MustSet(c, "calendars");
  });
  // Traced so the error carries this call site while still matching the original cause.
  if (err) return commerr::Trace(err);
  return {};
}

commerr::Error InitSettingsIfFirstStart(const ctx::Context& c) {
  auto name = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  // A failed read is returned before anything is written, so existing settings are never
  // overwritten by defaults.
  if (!name) return commerr::Trace(name.error());
  // Any non-empty name, including the placeholder, means the defaults were already written.
  if (!name->empty()) return {};
  if (commerr::Error err = InitSettings(c)) return commerr::Trace(err);
  return {};
}

}  // namespace cfg
