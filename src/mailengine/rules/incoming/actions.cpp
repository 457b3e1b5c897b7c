// The actions of incoming rules: target and copy folders, flags, forwarding, automatic
// replies, refusal and the end of the rules.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/string_set.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/mimemessage/header_edit.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "mailengine/rules/incoming/incoming.h"
#include "mailengine/rules/incoming/pass.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/shared_folders.h"
#include "plugins/actions/userdb/aliases.h"
#include "plugins/actions/userdb/userdb.h"
#include "util/own_senders.h"
#include "util/queue_message.h"

namespace mailengine::rules::detail {

namespace {

using commerr::Err;
using commerr::Trace;
using Values = std::vector<std::string>;

namespace mailstorage = plugins::actions::mailstorage;
namespace userdb = plugins::actions::userdb;

// Local delivery stores a message carrying this field with the value "true" without running
// the rules (and without the field): auto-replies of two mailboxes never answer each other.
constexpr const char* kReplyMarker = "X-Ostel-Reply-Msg";

// ---- folders ----

// The normalised name when it names a folder the pass may write into.
Result<std::optional<std::string>> ExistingFolder(Pass& p, const std::string& name) {
  std::string norm;
  std::vector<std::string> folders;
  // The domain is everything after the first '@'. Without an '@', find gives npos, npos + 1 wraps
  // to 0, and the whole address is taken as the domain.
  std::string domain = p.item.Rcpt.substr(p.item.Rcpt.find('@') + 1);
  // A user pass (box set) may use INBOX and every folder the mailbox lists. A global pass may use
  // only the domain's system folders, and the name is normalised to their form.
  if (p.box) {
    norm = p.box->NormalizeFolderName(name);
    auto list = p.box->ListMboxFolders(p.c);
    if (!list) return Err(list.error());
    folders.push_back("INBOX");
    folders.insert(folders.end(), list->begin(), list->end());
  } else {
    // Only INBOX and the special-use folders: every mailbox of the domain has them.
    norm = mailstorage::NormalizeSystemFolderName(p.c, name);
    auto list = mailstorage::GetSystemFolders(p.c, helpers::utf8::ToLower(domain));
    if (!list) return Err(list.error());
    folders = std::move(*list);
  }
  std::string root = mailstorage::GetSharedFolderRoot(p.c, domain);
  // The shared-folder root is encoded to IMAP modified UTF-7 before the comparison, and naming it
  // counts as naming no folder.
  if (!root.empty() && helpers::ToImap4Utf7(root) == norm) return std::optional<std::string>();
  // An unknown folder is not an error: the empty result turns the action into a no-op.
  if (std::find(folders.begin(), folders.end(), norm) == folders.end())
    return std::optional<std::string>();
  return std::optional<std::string>(norm);
}

// What the journal calls a folder: the console's name of the INBOX, else the decoded name.
Result<std::string> DisplayName(Pass& p, const std::string& folder) {
  if (folder != "INBOX") return helpers::FromImap4Utf7(folder);
  // INBOX is shown by the console's configured name, which is read from the settings on each call.
  auto cn = ctx_funcs::GetCtxParams(p.c)->Web->InboxCn.Get(p.c);
  if (!cn) return Err(cn.error());
  return *cn;
}

Error FolderAction(Pass& p, const Values& v, bool copy) {
  if (v.empty()) return Trace(ErrRulesNoArgs);
  auto folder = ExistingFolder(p, v[0]);
  if (!folder) return Trace(folder.error());
  // When there is no such folder, the rule goes on without a journal entry.
  if (!*folder) return {};
  auto shown = DisplayName(p, **folder);
  if (!shown) return Trace(shown.error());
  auto& st = p.state;
  if (!copy) {
    // to_folder overwrites the destination, so when several matching rules set one, the last wins.
    st.DestDir = **folder;
    Journal(p, true, fmt::format("Destination folder changed to \"{}\".", *shown));
  } else if (**folder != st.DestDir &&
             std::find(st.CopyToDir.begin(), st.CopyToDir.end(), **folder) == st.CopyToDir.end()) {
    st.CopyToDir.push_back(**folder);
    Journal(p, true, fmt::format("Copy message to folder \"{}\".", *shown));
  }
  return {};
}

Error ToFolder(Pass& p, const Values& v) { return FolderAction(p, v, false); }
Error CopyToFolder(Pass& p, const Values& v) { return FolderAction(p, v, true); }

// ---- flags ----

Error AddFlag(Pass& p, const std::string& flag, const char* text) {
  auto& flags = p.state.AddFlags;
  // A flag already added by an earlier rule is neither added nor journaled again.
  if (std::find(flags.begin(), flags.end(), flag) != flags.end()) return {};
  flags.push_back(flag);
  Journal(p, true, text);
  return {};
}

Error MarkAsSeen(Pass& p, const Values&) { return AddFlag(p, "\\Seen", "Mark message as seen."); }
Error MarkAsFlagged(Pass& p, const Values&) {
  return AddFlag(p, "\\Flagged", "Mark message as flagged.");
}

// ---- queueing ----

// A message of the mailbox (the envelope sender) to recipients, queued with a fresh id.
Result<std::string> QueueFromMailbox(Pass& p, const std::string& bytes,
                                     const helpers::StringSet& recipients) {
  // The server name is read per message and passed to NewQueueMessage with the loopback address.
  // The pass's recipient (the mailbox) becomes the envelope sender.
  auto server = ctx_funcs::GetCtxParams(p.c)->Srv->ServerName.Get(p.c);
  if (!server) return Err(server.error());
  auto queue = ctx_funcs::GetCtxValues(p.c)->Queue;
  if (!queue) return Err(osteltypes::ErrNoOpenQueue);
  auto rw = queue->GetTempReaderWriter(p.c);
  if (!rw) return Err(rw.error());
  // Every failure after the temporary file exists destroys it first. A failing Destroy is only
  // logged at debug level, and the original error is returned.
  auto fail = [&](Error e) -> Result<std::string> {
    if (Error gone = (*rw)->Destroy()) journal::Debug(p.c, Trace(gone));
    return Err(std::move(e));
  };
  auto wrote = (*rw)->Write(bytes.data(), bytes.size());
  if (!wrote) return fail(wrote.error());
  if (Error e = (*rw)->Sync()) return fail(e);
  auto msg =
      util::NewQueueMessage(p.c, *rw, "127.0.0.1", *server, p.item.Rcpt, false, recipients, {});
  if (!msg) return fail(msg.error());
  if (Error e = ostelfuncs::AddToQueue(p.c, *msg, "", "")) return Err(e);
  return msg->ID;
}

// The message cut before its first CRLF CRLF; none there, or at the start: no header.
std::pair<std::string_view, std::string_view> SplitHeader(std::string_view msg) {
  // rest keeps the CRLF CRLF, so text appended to the header lands before the blank line. For
  // example, "A: b\r\n\r\nhi" splits into "A: b" and "\r\n\r\nhi". A message that starts with the
  // blank line has an empty header.
  size_t end = msg.find("\r\n\r\n");
  if (end == std::string_view::npos || end == 0) return {{}, msg};
  return {msg.substr(0, end), msg.substr(end)};
}

// ---- forwarding ----

// "unknown target": a local address that is neither an alias nor a user. The mailbox still
// gets the message; retrying would not help.
bool UnknownLocalTarget(const Error& e) {
  return commerr::Is(e, userdb::ErrNoUserWithEmail) ||
         commerr::Is(e, userdb::ErrNoUserDBProvidersForEmail);
}

// Everyone a forward to target reaches; none when it is an unknown local address.
Result<std::optional<helpers::StringSet>> ForwardRecipients(Pass& p, const std::string& target) {
  helpers::StringSet set;
  // Domains are compared in lower case on both sides.
  std::string domain = helpers::utf8::ToLower(target.substr(target.find('@') + 1));
  auto locals = mailstorage::GetLocalDomains(p.c);
  if (!locals) return Err(locals.error());
  bool local = std::any_of(locals->begin(), locals->end(), [&](const std::string& d) {
    return helpers::utf8::ToLower(d) == domain;
  });
  // A remote target is queued to exactly as written.
  if (!local) {
    set.Add(target);
    return std::optional(std::move(set));
  }
  // The alias is looked up in lower case; when it expands, its members replace the target.
  auto expanded = userdb::ExpandAlias(p.c, helpers::utf8::ToLower(target));
  if (!expanded) return Err(expanded.error());
  if (!expanded->empty()) {
    set.Extend(*expanded);
    return std::optional(std::move(set));
  }
  auto user = userdb::NormalEmail(p.c, target);
  if (!user) {
    // Only unknown-address errors give an empty result, which Forward journals as a failed forward
    // without failing the rule. Any other error stops the pass.
    if (UnknownLocalTarget(user.error())) {
      journal::Debug(p.c, Trace(user.error()));
      return std::optional<helpers::StringSet>();
    }
    return Err(user.error());
  }
  set.Add(*user);
  return std::optional(std::move(set));
}

Error Forward(Pass& p, const Values& v, bool redirect) {
  if (v.empty()) return Trace(ErrRulesNoArgs);
  const std::string& target = v[0];
  // A forward to the recipient itself, ignoring case, is dropped without a journal entry, before
  // the address is even checked for an '@'.
  if (helpers::utf8::ToLower(target) == helpers::utf8::ToLower(p.item.Rcpt)) return {};
  if (target.find('@') == std::string::npos) return Trace(ErrRulesInvalidEmail);
  const std::string failed = redirect ? fmt::format("Message redirect to {} failed.", target)
                                      : fmt::format("Message copy to {} queue failed.", target);
  auto rcpts = ForwardRecipients(p, target);
  if (!rcpts) return Trace(rcpts.error());
  // The target is a local address with no alias or user: the forward is journaled as failed, and
  // the rules go on.
  if (!*rcpts) {
    Journal(p, false, failed);
    return {};
  }
  auto [header, rest] = SplitHeader(p.item.Body);
  // The Return-Path and Envelope-to fields of this delivery are removed from the header before the
  // copy is queued. The part after the header is kept byte for byte.
  std::string h = mimemessage::DelKeyFromHeader(header, "Return-Path");
  h = mimemessage::DelKeyFromHeader(h, "Envelope-to");
  auto id = QueueFromMailbox(p, h.append(rest), **rcpts);
  if (!id) {
    Journal(p, false, failed);
    return Trace(id.error());
  }
  // A redirect replaces storage: the message is not stored, and StopProcess makes RunRules end
  // after this rule. A copy leaves the state alone.
  if (redirect) {
    Journal(p, true, fmt::format("Message redirected to {}. New Meesage-ID: {}", target, *id));
    p.state.Store = false;
    p.state.Redirected = true;
    p.state.StopProcess = true;
  } else {
    Journal(p, true, fmt::format("Message copy {} queued. New Meesage-ID: {}", target, *id));
  }
  return {};
}

Error RedirectTo(Pass& p, const Values& v) { return Forward(p, v, true); }
Error CopyTo(Pass& p, const Values& v) { return Forward(p, v, false); }

// ---- automatic reply ----

std::string Trimmed(std::string_view s) { return std::string(helpers::utf8::TrimSpace(s)); }

// RFC 3834 section 2: no answer to automatic or list mail, to the system's own senders, or
// to the mailbox itself.
bool MayAnswer(Pass& p) {
  // The sender is compared in lower case. No reply goes to a blank sender, the internal sender, a
  // delivery daemon, the recipient, or the mailbox's own address.
  const std::string sender = helpers::utf8::ToLower(p.item.Sender);
  if (Trimmed(sender).empty() || sender == util::kInternalSender ||
      util::IsDeliveryDaemon(p.c, p.item.Sender) || sender == helpers::utf8::ToLower(p.item.Rcpt) ||
      (p.box && sender == helpers::utf8::ToLower(p.box->email())))
    return false;
  auto fields = p.msg.GetHeader()->GetFields();
  while (fields && fields->Next()) {
    std::string key = helpers::utf8::ToLower(fields->Key());
    std::string value = helpers::utf8::ToLower(Trimmed(fields->Value()));
    // Any List-* field marks list mail.
    if (key.starts_with("list-")) return false;
    // Only an Auto-Submitted value of "no" allows a reply, and parameters after ';' are ignored.
    // "No; x" allows it; "auto-replied" does not.
    if (key == "auto-submitted" && Trimmed(value.substr(0, value.find(';'))) != "no") return false;
    if (key == "precedence" && (value == "bulk" || value == "list" || value == "junk"))
      return false;
  }
  return true;
}

std::string ReplySubject(Pass& p) {
  std::string subject;
  auto fields = p.msg.GetHeader()->FieldsByKey("Subject");
  if (fields && fields->Next()) subject = fields->Value();
  // Only the first Subject field is used, and surrounding double quotes are stripped. "\"Hi\""
  // gives "Re: Hi", and a subject of only quotes gives "Re: ". The "Re:" test is case-sensitive,
  // so "RE: x" becomes "Re: RE: x".
  size_t a = subject.find_first_not_of('"');
  subject = a == std::string::npos ? "" : subject.substr(a, subject.find_last_not_of('"') - a + 1);
  return subject.starts_with("Re:") ? subject : "Re: " + subject;
}

Error ReplyMsg(Pass& p, const Values& v) {
  if (v.empty()) return Trace(ErrRulesNoArgs);
  // A message that must not be answered is skipped silently, not treated as an error.
  if (!MayAnswer(p)) return {};
  std::string reply = helpers::NewSimpleMessage(p.item.Rcpt, p.item.Sender, ReplySubject(p), v[0],
                                                std::chrono::system_clock::now());
  auto [header, rest] = SplitHeader(reply);
  // Auto-Submitted and the marker field are added at the end of the reply's header; rest still
  // begins with the blank line.
  std::string bytes =
      fmt::format("{}\r\nAuto-Submitted: auto-replied\r\n{}: true{}", header, kReplyMarker, rest);
  helpers::StringSet to;
  to.Add(p.item.Sender);
  // The reply goes only to the original sender, queued with the mailbox as envelope sender.
  auto id = QueueFromMailbox(p, bytes, to);
  if (!id) {
    Journal(p, false, "Reply message to sender failed to queue.");
    return Trace(id.error());
  }
  Journal(p, true, fmt::format("Reply message to sender queued. New Meesage-ID: {}", *id));
  return {};
}

// ---- refusal and stop ----

Error Reject(Pass& p, const Values&) {
  // Rejecting drops storage and ends the rules, but unlike a redirect it does not set Redirected.
  p.state.Store = false;
  p.state.StopProcess = true;
  Journal(p, true, "Message rejected.");
  return {};
}

Error Stop(Pass& p, const Values&) {
  // Only the rules end. Store is left as it is, so what earlier rules decided about storage still
  // holds.
  p.state.StopProcess = true;
  Journal(p, true, "Process rules finished.");
  return {};
}

}  // namespace

Action FindAction(std::string_view keyword) {
  // The keyword must already be lower case: RunActions lowercases it before the lookup. A miss
  // returns nullptr, which RunActions turns into ErrRulesUnknownAction.
  static const std::map<std::string, Action, std::less<>> kActions = {
      {"to_folder", ToFolder},
      {"copy_to_folder", CopyToFolder},
      {"mark_as_seen", MarkAsSeen},
      {"mark_as_flagged", MarkAsFlagged},
      {"redirect_to", RedirectTo},
      {"copy_to", CopyTo},
      {"reply_msg", ReplyMsg},
      {"reject", Reject},
      {"stop", Stop}};
  auto it = kActions.find(keyword);
  return it == kActions.end() ? nullptr : it->second;
}

}  // namespace mailengine::rules::detail
