// The administrator's landing page: a read-only stack of blocks (mailboxes, SMTP queue,
// mail domains, anti-spam, client connection, DAV addresses, recommended DNS records).
// The connection blocks also make up the mailbox user's profile page.
//
// A block is one table row: a "th" (scope "row") holding the caption and a "td" holding
// the content. Block functions return their errors; a failed required settings read throws
// (MustGet) and is left to the calling page.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::dashboard {

using plaztk::elements::El;
using plaztk::elements::Params;
using plaztk::tk::Result;

// "main": the dashboard, or the server error page when any block fails (thrown failures
// included); never a part of it.
Result Page(const ctx::Context& c, structs::Session& s, Params& p);

// One mail domain as the domains block shows it.
struct DomainInfo {
  std::string Domain;
  // Empty when no storage serves the domain.
  std::string MailStorageStr;
  // One entry per user-database provider of the domain, in provider-list order.
  std::vector<std::string> UsersStorageStrs;
};

// The storage domains in registry order, then the provider domains, each text once (at its
// first place; no case folding).
commerr::Result<std::vector<std::string>> getAllDomains(const ctx::Context& c);
commerr::Result<std::vector<DomainInfo>> getDomainInfos(const ctx::Context& c);

commerr::Result<El> GetMailboxBlock(const ctx::Context& c);
commerr::Result<El> GetSmtpQueueBlock(const ctx::Context& c);
commerr::Result<El> GetDomainsBlock(const ctx::Context& c);
commerr::Result<El> GetAntispamBlock(const ctx::Context& c);
// IMAP and SMTP parameters; the session's User gets a login row unless it is "admin".
commerr::Result<El> GetMailBlock(const ctx::Context& c, const structs::Session& s);
// The address-book block, then the calendar block.
commerr::Result<std::pair<El, El>> GetDavBlocks(const ctx::Context& c, const structs::Session& s);
commerr::Result<El> GetDnsBlock(const ctx::Context& c);

}  // namespace ctl_ng::actions::dashboard
