// The command table of the IMAP session and its handlers. Each handler writes its own
// replies and returns an outcome of session.h; the table maps the parser's lower-case
// command names to them. Commands of the table without a handler are answered as unknown.
#pragma once

#include <string>
#include <vector>

#include "mailengine/imap/session.h"

namespace mailengine::imap {

// Answers a failure that no rule of the command names: one of the mailbox engine's
// outcomes (the client asked for what the folders refuse) as a syntax error, anything else
// as the server's own failure (Session::Unavailable).
commerr::Error UnnamedFailure(Session& s, std::string_view tag, const commerr::Error& e);
// Whether e is one of the mailbox engine's outcomes that UnnamedFailure answers BAD (the
// client's doing); anything else is the server's failure.
bool ClientOutcome(const commerr::Error& e);

// The SASL mechanism names of AUTHENTICATE, upper case.
const std::vector<std::string>& AuthMechNames();

// Login and session commands.
commerr::Error cmdId(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdCapability(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdNoop(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdLogout(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdAuthenticate(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdLogin(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdStartTLS(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdCheck(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdNamespace(Session& s, const ctx::Context& c, const ImapCmdParams& p);

// Folder commands.
commerr::Error cmdSelect(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdExamine(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdCreate(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdDelete(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdRename(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdSubscribe(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdUnsubscribe(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdList(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdLsub(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdStatus(Session& s, const ctx::Context& c, const ImapCmdParams& p);

// Message and quota commands.
commerr::Error cmdAppend(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdFetch(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdSearch(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdStore(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdCopy(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdExpunge(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdClose(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdGetQuota(Session& s, const ctx::Context& c, const ImapCmdParams& p);
commerr::Error cmdGetQuotaRoot(Session& s, const ctx::Context& c, const ImapCmdParams& p);

}  // namespace mailengine::imap
