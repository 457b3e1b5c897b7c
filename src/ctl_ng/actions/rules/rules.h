// The console's rule pages: the rule areas menu and the domain choice, and for each of the
// four rule stores (a domain's incoming and outgoing rules, the system-wide address rules,
// a mailbox's own rules) the list page with its move, switch and delete operations and the
// edit page with the processing of its form.
//
// A page addresses a rule by "rule_num", its 1-based position in the list as the list page
// drew it (0: a new rule); the stores count from 0. Every change reads the whole list and
// writes it back under the store's lock of that list, so two sessions changing one list at
// once both land. Every failure is the server error page, with the list left as it was.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::rules {

using plaztk::elements::Params;
using plaztk::tk::Result;

// "rules_rules_types": the three rule areas.
Result RulesTypes(const ctx::Context& c, structs::Session& s, Params& p);
// "rules_domains": the mail domain whose incoming or outgoing rules are edited next.
Result Domains(const ctx::Context& c, structs::Session& s, Params& p);

// The six pages of one store.
#define OSTEL_RULE_STORE_PAGES                                            \
  Result ListPage(const ctx::Context& c, structs::Session& s, Params& p); \
  Result Move(const ctx::Context& c, structs::Session& s, Params& p);     \
  Result Enable(const ctx::Context& c, structs::Session& s, Params& p);   \
  Result Delete(const ctx::Context& c, structs::Session& s, Params& p);   \
  Result Edit(const ctx::Context& c, structs::Session& s, Params& p);     \
  Result EditProcess(const ctx::Context& c, structs::Session& s, Params& p);

// A domain's global incoming rules ("/ctl", "mail_domain").
namespace global_rules {
OSTEL_RULE_STORE_PAGES
}
// A domain's global outgoing rules ("/ctl", "mail_domain").
namespace outgoing_global_rules {
OSTEL_RULE_STORE_PAGES
}
// The system-wide address rules ("/ctl", no identifying field).
namespace address_global_rules {
OSTEL_RULE_STORE_PAGES
}

}  // namespace ctl_ng::actions::rules

// The mailbox's own rules ("/user_ctl", "user_email": the session's user).
namespace ctl_ng::actions::user_rules {
using rules::Params;
using rules::Result;
OSTEL_RULE_STORE_PAGES
}  // namespace ctl_ng::actions::user_rules

#undef OSTEL_RULE_STORE_PAGES
