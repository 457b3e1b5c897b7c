// The migration-mode pages: the local domains in migration mode, the form that adds a domain
// or edits one (virtual domain, the domain's other servers, the mailboxes already here), the
// save with its checks, and taking a domain out of migration mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::migrate {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
Result Edit(const ctx::Context& c, structs::Session& s, Params& p);
Result Save(const ctx::Context& c, structs::Session& s, Params& p);
Result Delete(const ctx::Context& c, structs::Session& s, Params& p);

struct MigratingDom {
  std::string domain;
  std::string virtualDom;
  int64_t localMboxCnt = 0;
};
// The domains in migration mode, in the order given; the first failure ends the walk.
commerr::Result<std::vector<MigratingDom>> getEnabledDomains(
    const ctx::Context& c, const std::vector<std::string>& domains);

// What Save would store for the posted texts, or the message of the first failed check.
struct SaveInput {
  std::string virtualDomain;
  std::vector<std::string> otherServers;
  std::vector<std::string> localEmails;
  std::string message;  // empty: the checks passed
};
SaveInput CheckSave(const std::string& domain, const std::string& virtualDomain,
                    const std::string& otherServers, const std::string& localEmails);

}  // namespace ctl_ng::actions::migrate
