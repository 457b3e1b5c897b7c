// The settings tree of a pass: fifteen sections of typed leaves, each leaf bound to one
// flat key of the settings database. The tree holds no values and caches nothing, so a
// value written by the console is seen by the next read anywhere in the process. It is
// built once per pass and travels in the pass context under "ctx_params".
#pragma once

#include <memory>

#include "libs/ctx/context.h"
#include "libs/ostelsettings/auth.h"
#include "libs/ostelsettings/base/leaves.h"
#include "libs/ostelsettings/cals.h"
#include "libs/ostelsettings/http_svc.h"
#include "libs/ostelsettings/imap.h"
#include "libs/ostelsettings/lmtp.h"
#include "libs/ostelsettings/log.h"
#include "libs/ostelsettings/queue.h"
#include "libs/ostelsettings/reports.h"
#include "libs/ostelsettings/rules.h"
#include "libs/ostelsettings/smtp.h"
#include "libs/ostelsettings/spamav.h"
#include "libs/ostelsettings/srv.h"
#include "libs/ostelsettings/system.h"
#include "libs/ostelsettings/transport_encryption.h"
#include "libs/ostelsettings/web.h"
#include "libs/osteltypes/ctx_values.h"

namespace ostelsettings {

class Settings {
 public:
  // Builds every section over the given context values.
  explicit Settings(const base::CV& cv);

  // The context values the leaves are bound to (empty once the pass is gone).
  std::shared_ptr<osteltypes::CtxValuesStruct> values() const { return cv_.lock(); }

  const std::shared_ptr<const srv::Srv> Srv;
  const std::shared_ptr<const auth::Auth> Auth;
  const std::shared_ptr<const smtp::SMTP> SMTP;
  const std::shared_ptr<const queue::Queue> Queue;
  const std::shared_ptr<const lmtp::LMTP> LMTP;
  const std::shared_ptr<const imap::IMAP> IMAP;
  const std::shared_ptr<const web::Web> Web;
  const std::shared_ptr<const http_svc::HTTP> HTTP;
  const std::shared_ptr<const spamav::SpamAV> SpamAV;
  const std::shared_ptr<const transport_encryption::TransportEnc> TransportEnc;
  const std::shared_ptr<const system::System> System;
  const std::shared_ptr<const log::Log> Log;
  const std::shared_ptr<const reports::Reports> Reports;
  const std::shared_ptr<const cals::Calendars> Cals;
  const std::shared_ptr<const rules::AddressRules> AddressRules;

 private:
  base::CV cv_;
};

// Builds the settings tree over the CtxValuesStruct found in the context (throws when the
// context has none).
std::shared_ptr<Settings> New(const ctx::Context& c);

}  // namespace ostelsettings
