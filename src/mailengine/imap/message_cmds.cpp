// The message and quota commands: APPEND, FETCH, SEARCH, STORE, COPY, EXPUNGE, CLOSE,
// GETQUOTA and GETQUOTAROOT. Sets, items, criteria and flags go to the mailbox engine as
// the client wrote them; the storage parses them. Every failure gets a reply and the
// session stays, so a client never sees its connection drop over one bad command.
#include <fmt/format.h>

#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/fetch_items.h"
#include "libs/imapgrammar/search_criteria.h"
#include "libs/journal/journal.h"
#include "mailengine/imap/handlers.h"
#include "mailengine/parsers/parser_tools.h"

namespace mailengine::imap {

using commerr::Error;
namespace oe = osteltypes;

std::string InvalidNameText(const Error& e);
std::optional<std::string> MboxName(Session& s, const ImapCmdParams& p, const char* key);

namespace {

class SessionChannel final : public mbox::AppendChannel {
 public:
  explicit SessionChannel(Session& s) : s_(s) {}
  Error SendLine(std::string_view text) override {
    s_.SendMsg(text);
    return {};
  }
  commerr::Result<std::string> ReadSize(size_t n) override { return s_.ReadSize(n); }
  commerr::Result<bool> ReadLine() override {
    auto l = s_.ReadLine();
    if (!l) return commerr::Unexpected(l.error());
    return l->tooLong;
  }

 private:
  Session& s_;
};

std::string UidWord(const ImapCmdParams& p) { return p.Uid ? "UID " : ""; }

void LogNotMade(Session& s, std::string_view change, const Error& e) {
  journal::Send(journal::kErr,
                fmt::format("[IMAP session SID={}] {} failed: {}", s.Sid, change, e.Text()));
}

// A failure that is the client's text: BAD; anything else a NO that keeps the session. A
// command that changes the folder (change names it) and fails on the server's side is logged
// as an error: the client was told NO and tries again, or a change it made is not there.
Error Failed(Session& s, const ctx::Context& c, const std::string& tag, const Error& e,
             std::string_view change = {}) {
  journal::Debug(c, e);
  static const commerr::Error* parse[] = {&oe::ErrImapSyntaxError,
                                          &imapgrammar::ErrFetchUnknownKW,
                                          &imapgrammar::ErrFetchUnexpectedKWParam,
                                          &imapgrammar::ErrFetchUnknownBodyParam,
                                          &imapgrammar::ErrFetchNoHeaders,
                                          &imapgrammar::ErrFetchUnexpectedHeaders,
                                          &imapgrammar::ErrFetchMimeOnlyForPart,
                                          &imapgrammar::ErrSearchUnknownKW,
                                          &imapgrammar::ErrSearchInvalid,
                                          &imapgrammar::ErrSearchTooDeep,
                                          &imapgrammar::ErrSearchDate,
                                          &imapgrammar::ErrSearchNumber};
  for (const auto* p : parse)
    if (commerr::Is(e, *p)) return s.SyntaxError(tag);
  if (commerr::Is(e, mbox::ErrMboxUnknownCharset)) {
    s.SendMsg(tag + " NO [BADCHARSET] Unsupported charset");
    return ErrContinue;
  }
  if (commerr::Is(e, mbox::ErrMboxReadOnly)) {
    s.SendMsg(tag + " NO [READ-ONLY] Mailbox not writeable.");
    return ErrContinue;
  }
  if (!change.empty() && !ClientOutcome(e)) LogNotMade(s, change, e);
  return UnnamedFailure(s, tag, e);
}

// Other sessions' changes of the selected folder: expunges only where the command allows
// them, new messages always.
void SendUpdates(Session& s, const ctx::Context& c, bool may_expunge) {
  auto u = s.Mbox->Updates(c, may_expunge);
  if (!u) {
    journal::Debug(c, u.error());
    return;
  }
  std::string out;
  for (uint64_t n : u->Expunged) out += fmt::format("* {} EXPUNGE\r\n", n);
  if (u->NewMessages || !u->Expunged.empty()) out += fmt::format("* {} EXISTS\r\n", u->Info.Exists);
  if (!out.empty()) {
    out.resize(out.size() - 2);
    s.SendMsg(out);
  }
}

// Walks a result iterator to its end, handing each value to use; an error closes it and
// answers the command. The iterator is closed on every way out. Closing commits what a
// command that changes messages (change names it: STORE's flags, the \Seen of a FETCH) did:
// a close that fails answers it too, since an OK would acknowledge a change that is not there.
// (A FETCH that sets \Seen may commit before its last values, the FLAGS it set, and its Close
// then reports that commit.)
template <class It, class Use>
Error Walk(Session& s, const ctx::Context& c, const std::string& tag, const std::shared_ptr<It>& it,
           std::string_view change, Use use) {
  while (it && it->Next(c)) {
    auto v = it->Val(c);
    if (!v) {
      if (Error e = it->Close(c)) journal::Debug(c, e);
      return Failed(s, c, tag, v.error(), change);
    }
    use(*v);
  }
  if (it)
    if (Error e = it->Close(c)) {
      if (!change.empty()) return Failed(s, c, tag, e, change);
      journal::Debug(c, e);
    }
  return {};
}

bool IsRecovery(Session& s, const ctx::Context& c) { return s.Mbox->Selected()->IsRecovery(c); }

Error Expunge(Session& s, const ctx::Context& c, const std::string& tag) {
  auto nums = s.Mbox->ExpungeMessages(c);
  if (!nums) return Failed(s, c, tag, nums.error(), "EXPUNGE");
  for (uint64_t n : *nums) s.SendMsg(fmt::format("* {} EXPUNGE", n));
  return {};
}

// "STORAGE usage quota", or nothing without a limit.
commerr::Result<std::string> Resources(Session& s, const ctx::Context& c) {
  auto quota = s.Mbox->GetQuota(c);
  if (!quota) return commerr::Unexpected(quota.error());
  if (*quota <= 0) return std::string();
  auto usage = s.Mbox->MbUsage(c);
  if (!usage) return commerr::Unexpected(usage.error());
  return fmt::format("STORAGE {} {}", *usage, *quota);
}

}  // namespace

Error cmdAppend(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  auto name = MboxName(s, p, "mbname");
  if (!name) return ErrContinue;
  SessionChannel io(s);
  auto r = s.Mbox->AppendMessage(c, *name, parsers::parser_tools::SettableFlags(p.Get("flags")),
                                 p.Get("date"), p.Get("size"), io);
  if (r) {
    if (*r) s.SendMsg(fmt::format("* {} EXISTS\r\n* {} RECENT", (*r)->Exists, (*r)->Recent));
    s.SendMsg(tag + " OK APPEND completed.");
    return ErrContinue;
  }
  const Error& e = r.error();
  auto no = [&](const std::string& text) {
    s.SendMsg(tag + " NO " + text);
    return ErrContinue;
  };
  if (commerr::Is(e, oe::ErrImapMailboxInvalidName)) return no(InvalidNameText(e));
  if (commerr::Is(e, oe::ErrImapUserQuotaExceeded)) return no("[CANNOT] User quota exceeded");
  // Refused before the continuation, so the client sent none of the literal: a refusal, not a
  // syntax error.
  if (commerr::Is(e, mbox::ErrMboxMessageTooBig))
    return no("[TOOBIG] Message size limit exceeded.");
  if (commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot)) return no("[CANNOT] Not material folder");
  if (commerr::Is(e, oe::ErrImapMailboxNameDoesNotExists))
    return no("[TRYCREATE] Mailbox doesn't exist: " + *name);
  if (commerr::Is(e, mbox::ErrMboxNotStored)) {
    LogNotMade(s, "APPEND", e);
    return no("[SERVERBUG] Message not stored.");
  }
  if (commerr::Is(e, oe::ErrImapMailboxOsError)) {
    LogNotMade(s, "APPEND", e);
    no("[CANNOT] OS error raised.");
    return ErrLogout;
  }
  // A literal that was not what it said is the client's; the rest is the server's.
  return Failed(s, c, tag, e, "APPEND");
}

Error cmdFetch(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  auto it = s.Mbox->Fetch(c, p.Get("msg_set"), p.Get("query"), p.Uid);
  if (!it) return Failed(s, c, tag, it.error());
  if (Error e = Walk(s, c, tag, *it, "FETCH", [&](const oe::ImapNumText& v) {
        s.Queue({"* ", std::to_string(v.num), " FETCH (", v.text, ")"});
      }))
    return e;
  SendUpdates(s, c, p.Uid);
  s.SendMsg(tag + " OK " + UidWord(p) + "FETCH completed.");
  return ErrContinue;
}

Error cmdSearch(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  // A quoted charset name is the name.
  std::string charset = parsers::parser_tools::UnquoteMboxName(p.Get("charset"));
  auto it = s.Mbox->Search(c, charset, p.Get("query"), p.Uid);
  if (!it) return Failed(s, c, tag, it.error());
  std::string line = "* SEARCH";
  if (Error e = Walk(s, c, tag, *it, {}, [&](const oe::ImapNumUid& v) {
        if (v.num) line += fmt::format(" {}", v.num);
      }))
    return e;
  s.SendMsg(line);
  SendUpdates(s, c, p.Uid);
  s.SendMsg(tag + " OK " + UidWord(p) + "SEARCH completed.");
  return ErrContinue;
}

Error cmdStore(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  std::string part = p.Get("data_part");
  part = helpers::utf8::AsciiLower(part);
  bool silent = part.find("silent") != std::string::npos;
  std::string flags = parsers::parser_tools::SettableFlags(p.Get("flags"));
  if (flags.find("\\Deleted") != std::string::npos && IsRecovery(s, c)) {
    s.SendMsg(tag + " NO [CANNOT] Can't delete from recovery folder.");
    return ErrContinue;
  }
  // EXAMINE makes the folder read-only for real.
  if (s.Mbox->Selected()->IsReadOnly(c)) {
    s.SendMsg(tag + " NO [READ-ONLY] Mailbox not writeable.");
    return ErrContinue;
  }
  auto it = s.Mbox->Store(c, p.Get("msg_set"), p.Get("op"), flags, p.Uid, silent);
  if (!it) return Failed(s, c, tag, it.error(), "STORE");
  // The new flags are told once they are committed.
  std::vector<oe::ImapNumText> changed;
  if (Error e = Walk(s, c, tag, *it, "STORE", [&](oe::ImapNumText& v) {
        if (!silent && !v.text.empty()) changed.push_back(std::move(v));
      }))
    return e;
  for (const auto& v : changed) s.Queue({"* ", std::to_string(v.num), " FETCH (", v.text, ")"});
  SendUpdates(s, c, p.Uid);
  s.SendMsg(tag + " OK " + UidWord(p) + "STORE completed.");
  return ErrContinue;
}

Error cmdCopy(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  auto name = MboxName(s, p, "mbname");
  if (!name) return ErrContinue;
  Error e = s.Mbox->Copy(c, p.Get("msg_set"), *name, p.Uid);
  if (!e) {
    SendUpdates(s, c, p.Uid);
    s.SendMsg(tag + " OK " + UidWord(p) + "COPY completed.");
    return ErrContinue;
  }
  auto no = [&](const std::string& text) {
    s.SendMsg(tag + " NO " + text);
    return ErrContinue;
  };
  if (commerr::Is(e, oe::ErrImapMailboxInvalidName)) return no(InvalidNameText(e));
  if (commerr::Is(e, oe::ErrImapMailboxNameDoesNotExists))
    return no("[TRYCREATE] Mailbox doesn't exist: " + *name);
  if (commerr::Is(e, oe::ErrImapMailboxSameFolder))
    return no("[CANNOT] Selected mailbox and target are the same");
  if (commerr::Is(e, oe::ErrImapUserQuotaExceeded))
    return no("[CANNOT] No space for messages to copy");
  if (commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot))
    return no("[CANNOT] target mailbox is not material folder");
  if (commerr::Is(e, oe::ErrImapMailboxOsError)) {
    LogNotMade(s, "COPY", e);
    no("[CANNOT] OS error raised.");
    return ErrLogout;
  }
  return Failed(s, c, tag, e, "COPY");
}

Error cmdExpunge(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  if (s.Mbox->Selected()->IsReadOnly(c)) {
    s.SendMsg(tag + " NO [READ-ONLY] Mailbox not writeable.");
    return ErrContinue;
  }
  if (IsRecovery(s, c)) {
    s.SendMsg(tag + " NO [CANNOT] Can't delete from recovery folder.");
    return ErrContinue;
  }
  if (Error e = Expunge(s, c, tag)) return e;
  s.SendMsg(tag + " OK EXPUNGE completed.");
  return ErrContinue;
}

Error cmdClose(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  auto sel = s.Mbox->Selected();
  // The session leaves the folder: its \Deleted messages go without an EXPUNGE reply.
  if (!sel->IsReadOnly(c) && !sel->IsRecovery(c)) {
    auto nums = s.Mbox->ExpungeMessages(c);
    if (!nums) return Failed(s, c, tag, nums.error(), "CLOSE");
  }
  if (Error e = s.Mbox->CloseSelected(c)) return Failed(s, c, tag, e);
  s.SendMsg(tag + " OK CLOSE completed.");
  return ErrContinue;
}

Error cmdGetQuota(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  const std::string& root = p.Get("quotaroot");
  std::string bare = root;
  while (!bare.empty() && bare.front() == '"') bare.erase(0, 1);
  while (!bare.empty() && bare.back() == '"') bare.pop_back();
  bare = helpers::utf8::AsciiLower(bare);
  if (bare != "user quota") {
    s.SendMsg(tag + " NO Quota root doesn't exist");
    return ErrContinue;
  }
  auto res = Resources(s, c);
  if (!res) return Failed(s, c, tag, res.error());
  s.SendMsg(fmt::format("* QUOTA {} ({})", root, *res));
  s.SendMsg(tag + " OK GETQUOTA completed.");
  return ErrContinue;
}

Error cmdGetQuotaRoot(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  auto name = MboxName(s, p, "mbname");
  if (!name) return ErrContinue;
  s.SendMsg(fmt::format("* QUOTAROOT {} \"User quota\"", mbox::MailboxNameText(*name)));
  auto res = Resources(s, c);
  if (!res) return Failed(s, c, tag, res.error());
  s.SendMsg(fmt::format("* QUOTA \"User quota\" ({})", *res));
  s.SendMsg(tag + " OK GETQUOTAROOT completed.");
  return ErrContinue;
}

}  // namespace mailengine::imap
