// The console's per-request record: who acts, on which mail domain, and the flags that
// decide which menu entries a page shows. Made anew for every request, never stored.
#pragma once

#include <memory>
#include <string>

#include "libs/osteltypes/records.h"

namespace ctl_ng::structs {

struct Session {
  // The acting user: the "user_email" parameter when given, else the logged-in name.
  std::string User;
  // The mail domain the page works on.
  std::string Domain;
  bool IsAdmin = false;
  // Administrator pages: the SMTP white and black lists are switched on.
  bool SmtpACL = false;
  // Administrator pages: migration mode is on.
  bool MigrationMode = false;
  // The rule under edit, filled by the rule editor pages within one request; may be empty.
  std::shared_ptr<osteltypes::RuleStruct> Rule;
  // Administrator: some local domain offers them; mailbox user: the user's domain does.
  bool HaveSharedFolders = false;
  bool HaveCalendarsAndBooks = false;
  // Mailbox user: the domain keeps deleted messages for recovery.
  bool RecoveryEnabled = false;
};

}  // namespace ctl_ng::structs
