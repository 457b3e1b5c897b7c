// The command table.
#include <map>

#include "mailengine/imap/handlers.h"

namespace mailengine::imap {

// Maps a command name to its handler by exact match, so the caller must pass the name in lower
// case; an unknown name gives nullptr. The table is built once, on the first call, and the pointer
// returned stays valid for the rest of the program.
const Handler* FindHandler(std::string_view cmd) {
  static const std::map<std::string_view, Handler> table = {
      {"id", cmdId},
      {"capability", cmdCapability},
      {"noop", cmdNoop},
      {"logout", cmdLogout},
      {"authenticate", cmdAuthenticate},
      {"login", cmdLogin},
      {"starttls", cmdStartTLS},
      {"check", cmdCheck},
      {"namespace", cmdNamespace},
      {"select", cmdSelect},
      {"examine", cmdExamine},
      {"create", cmdCreate},
      {"delete", cmdDelete},
      {"rename", cmdRename},
      {"subscribe", cmdSubscribe},
      {"unsubscribe", cmdUnsubscribe},
      {"list", cmdList},
      {"lsub", cmdLsub},
      {"status", cmdStatus},
      {"append", cmdAppend},
      {"fetch", cmdFetch},
      {"search", cmdSearch},
      {"store", cmdStore},
      {"copy", cmdCopy},
      {"expunge", cmdExpunge},
      {"close", cmdClose},
      {"getquota", cmdGetQuota},
      {"getquotaroot", cmdGetQuotaRoot},
  };
  auto it = table.find(cmd);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace mailengine::imap
