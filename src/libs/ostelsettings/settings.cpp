/*
 * Builds the settings tree. Every section factory binds its leaves to the same context values, and
 * New looks those values up in the context.
 */
#include "libs/ostelsettings/settings.h"

#include "libs/ctx_funcs/ctx_funcs.h"

namespace ostelsettings {

// All sections receive the same cv, so every leaf resolves the plugin through one shared struct;
// cv_ keeps it for values(), which locks it on each call.
Settings::Settings(const base::CV& cv)
    : Srv(srv::New(cv)),
      Auth(auth::New(cv)),
      SMTP(smtp::New(cv)),
      Queue(queue::New(cv)),
      LMTP(lmtp::New(cv)),
      IMAP(imap::New(cv)),
      Web(web::New(cv)),
      HTTP(http_svc::New(cv)),
      SpamAV(spamav::New(cv)),
      TransportEnc(transport_encryption::New(cv)),
      System(system::New(cv)),
      Log(log::New(cv)),
      Reports(reports::New(cv)),
      Cals(cals::New(cv)),
      AddressRules(rules::New(cv)),
      cv_(cv) {}

// GetCtxValues throws commerr::Panic when the context has no values, which NewNeedsContextValues
// checks.
std::shared_ptr<Settings> New(const ctx::Context& c) {
  return std::make_shared<Settings>(ctx_funcs::GetCtxValues(c));
}

}  // namespace ostelsettings
