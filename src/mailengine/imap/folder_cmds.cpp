// The folder commands: SELECT, EXAMINE, CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE,
// LIST, LSUB and STATUS. The mailbox engine checks names and finds folders; the handlers
// turn its outcomes into replies.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "mailengine/imap/handlers.h"
#include "mailengine/parsers/parser_tools.h"

namespace mailengine::imap {

using commerr::Error;
namespace oe = osteltypes;

namespace {

// Which outcome a command answers with which NO text; others are syntax errors.
enum Reply : unsigned {
  // Bit flags: each command ORs together the outcomes it answers with its own NO text, and
  // FolderOutcome tests them in a fixed order. kD, kE and kF all match the same shared-root error,
  // so the first of them in a command's set picks the text.
  kA = 1,       // invalid name
  kB = 2,       // doesn't exist
  kC = 4,       // already exists
  kD = 8,       // shared root, "Not material folder"
  kE = 16,      // protected (system folder or shared root)
  kF = 32,      // rename of a shared root
  kG = 64,      // has subfolder
  kH = 128,     // not empty
  kI = 256,     // already subscribed
  kJ = 512,     // not subscribed
  kEsys = 1024  // system folder as protected
};

}  // namespace

// "[CANNOT] Invalid mailbox name." and what was wrong with the name.
std::string InvalidNameText(const Error& e) {
  // An empty fault leaves the text without a trailing space.
  std::string fault = mbox::InvalidNameFault(e);
  return "[CANNOT] Invalid mailbox name." + (fault.empty() ? "" : " " + fault);
}

// True when the error is one the client's request caused: a bad name, a missing or existing
// folder, a read-only box, a quota and the like. Any other error counts as the server's own
// failure.
bool ClientOutcome(const Error& e) {
  static const commerr::Error* outcomes[] = {&oe::ErrImapSyntaxError,
                                             &oe::ErrImapMailboxInvalidName,
                                             &oe::ErrImapMailboxNameDoesNotExists,
                                             &oe::ErrImapMailboxNameExists,
                                             &oe::ErrImapMailboxSharedFolderRoot,
                                             &oe::ErrImapMailboxSystemFolder,
                                             &oe::ErrImapMailboxHasSubfolder,
                                             &oe::ErrImapMailboxNotEmpty,
                                             &oe::ErrImapMailboxAlreadySubscribed,
                                             &oe::ErrImapMailboxNotSubscribed,
                                             &oe::ErrImapMailboxSameFolder,
                                             &oe::ErrImapUserQuotaExceeded,
                                             &mbox::ErrMboxAddressWithoutAt,
                                             &mbox::ErrMboxMessageTooBig,
                                             &mbox::ErrMboxReadOnly,
                                             &mbox::ErrMboxUnknownCharset};
  for (const auto* o : outcomes)
    if (commerr::Is(e, *o)) return true;
  return false;
}

Error UnnamedFailure(Session& s, std::string_view tag, const Error& e) {
  // Client outcomes take SyntaxError's BAD path. Everything else, such as an unreachable store,
  // gets Unavailable's NO, so the client is not blamed for it.
  return ClientOutcome(e) ? s.SyntaxError(tag) : s.Unavailable(tag);
}

// Answers a mailbox engine outcome with the command's NO text.
Error FolderOutcome(Session& s, const ctx::Context& c, const std::string& tag, const Error& e,
                    unsigned replies, const std::string& name) {
  // Each mapped outcome is answered here and returns ErrContinue, so the session reads the next
  // command.
  auto no = [&](const std::string& text) {
    s.SendMsg(tag + " NO " + text);
    return ErrContinue;
  };
  // The order of these tests matters only for the shared-root error. With kA|kB|kD (SELECT,
  // STATUS) it reads "Not material folder". DELETE passes kE without kD, so it reads "Protected
  // mailbox".
  if ((replies & kA) && commerr::Is(e, oe::ErrImapMailboxInvalidName))
    return no(InvalidNameText(e));
  if ((replies & kB) && commerr::Is(e, oe::ErrImapMailboxNameDoesNotExists))
    return no("[TRYCREATE] Mailbox doesn't exist: " + name);
  if ((replies & kC) && commerr::Is(e, oe::ErrImapMailboxNameExists))
    return no("[CANNOT] Mailbox already exist: " + name);
  if ((replies & kD) && commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot))
    return no("[CANNOT] Not material folder");
  if ((replies & kE) && commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot))
    return no("[CANNOT] Protected mailbox: " + name);
  if ((replies & kF) && commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot))
    return no("[CANNOT] Old or new name is name of not material folder");
  if ((replies & kEsys) && commerr::Is(e, oe::ErrImapMailboxSystemFolder))
    return no("[CANNOT] Protected mailbox: " + name);
  if ((replies & kG) && commerr::Is(e, oe::ErrImapMailboxHasSubfolder))
    return no("[CANNOT] Mailbox has subfolder");
  if ((replies & kH) && commerr::Is(e, oe::ErrImapMailboxNotEmpty))
    return no("[CANNOT] Mailbox is not empty or permission denied");
  if ((replies & kI) && commerr::Is(e, oe::ErrImapMailboxAlreadySubscribed))
    return no("[CANNOT] Mailbox already subscribed: " + name);
  if ((replies & kJ) && commerr::Is(e, oe::ErrImapMailboxNotSubscribed))
    return no("[CANNOT] Mailbox not subscribed: " + name);
  // Only outcomes this command has no text for are logged, and then sorted into BAD or NO
  // [UNAVAILABLE].
  journal::Debug(c, e);
  return UnnamedFailure(s, tag, e);
}

// The unquoted name, or nullopt after the empty-name reply.
std::optional<std::string> MboxName(Session& s, const ImapCmdParams& p, const char* key) {
  std::string name = parsers::parser_tools::UnquoteMboxName(p.Get(key));
  // all_of is true on an empty range, so "" and whitespace-only names such as "  " both get the
  // empty-name reply.
  if (std::all_of(name.begin(), name.end(), [](unsigned char ch) { return std::isspace(ch); })) {
    s.SendMsg(p.Get("tag") + " NO [CANNOT] Invalid mailbox name. Name is empty");
    return std::nullopt;
  }
  return name;
}

namespace {

Error doSelect(Session& s, const ctx::Context& c, const ImapCmdParams& p, bool examine) {
  const std::string& tag = p.Get("tag");
  // Taken before the select, because the select replaces the selected folder; it decides whether
  // [CLOSED] is sent.
  bool had = s.Mbox->Selected() != nullptr;
  auto name = MboxName(s, p, "mbname");
  if (!name) return ErrContinue;
  auto info = examine ? s.Mbox->ExamineFolder(c, *name) : s.Mbox->SelectFolder(c, *name, false);
  if (!info) return FolderOutcome(s, c, tag, info.error(), kA | kB | kD, *name);
  auto flags = s.Mbox->Selected()->ExistingFlags(c);
  // A failure to read the flags is passed up traced rather than answered with a tagged reply.
  if (!flags) return commerr::Trace(flags.error());
  // Flags are joined with single spaces; two flags named a and b become "a b".
  std::string names = fmt::format("{}", fmt::join(*flags, " "));
  std::string out;
  if (had) out += "* OK [CLOSED] Previous mailbox closed.\r\n";
  out += "* FLAGS (" + names + ")\r\n";
  // EXAMINE announces no permanent flags. SELECT lists the existing ones plus \*, which lets the
  // client add new keywords.
  out += examine ? "* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n"
                 : "* OK [PERMANENTFLAGS (" + names + " \\*)] Flags permitted.\r\n";
  out += fmt::format("* {} EXISTS\r\n* {} RECENT\r\n", info->Exists, info->Recent);
  // An Unseen of 0 sends no UNSEEN line.
  if (info->Unseen)
    out += fmt::format("* OK [UNSEEN {0}] Message {0} is first unseen\r\n", info->Unseen);
  // Lines inside out are joined by CR LF and the last has none, matching the other SendMsg texts
  // here, which carry no line end.
  out += fmt::format("* OK [UIDVALIDITY {}] UIDs valid\r\n* OK [UIDNEXT {}] Predicted next UID",
                     info->Uidvalidity, info->Uidnext);
  s.SendMsg(out);
  s.SendMsg(tag +
            (examine ? " OK [READ-ONLY] Examine completed" : " OK [READ-WRITE] Select completed"));
  return ErrContinue;
}

using NameOp = Error (mbox::MBox::*)(const ctx::Context&, const std::string&);

Error nameCommand(Session& s, const ctx::Context& c, const ImapCmdParams& p, NameOp op,
                  unsigned replies, const char* verb) {
  auto name = MboxName(s, p, "mbname");
  if (!name) return ErrContinue;
  // Calls the given MBox member on the session's mailbox; any non-empty Error is mapped through
  // this command's reply set.
  if (Error e = ((*s.Mbox).*op)(c, *name))
    return FolderOutcome(s, c, p.Get("tag"), e, replies, *name);
  s.SendMsg(p.Get("tag") + " OK " + verb + " completed.");
  return ErrContinue;
}

Error listCommand(Session& s, const ctx::Context& c, const ImapCmdParams& p, bool lsub) {
  // base and f are handed to the mailbox engine as they were parsed.
  auto entries = lsub ? s.Mbox->ListSubscribedFolders(c, p.Get("base"), p.Get("f"))
                      : s.Mbox->ListFolders(c, p.Get("base"), p.Get("f"));
  if (!entries) {
    journal::Debug(c, entries.error());
    // LIST and LSUB have no NO texts of their own, so every failure is sorted straight into BAD or
    // NO [UNAVAILABLE].
    return UnnamedFailure(s, p.Get("tag"), entries.error());
  }
  for (const auto& e : *entries)
    s.SendMsg(fmt::format("* {} ({}) {} {}", lsub ? "LSUB" : "LIST", fmt::join(e.Attrs, " "), e.Sep,
                          e.Name));
  s.SendMsg(p.Get("tag") + (lsub ? " OK LSUB completed." : " OK LIST completed."));
  return ErrContinue;
}

}  // namespace

Error cmdSelect(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return doSelect(s, c, p, false);
}
Error cmdExamine(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return doSelect(s, c, p, true);
}

Error cmdCreate(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return nameCommand(s, c, p, &mbox::MBox::AddFolder, kA | kC, "CREATE");
}
Error cmdDelete(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  // DELETE refuses shared roots and system folders as protected, and also folders with subfolders
  // or messages.
  return nameCommand(s, c, p, &mbox::MBox::RemoveFolder, kA | kB | kE | kEsys | kG | kH, "DELETE");
}
Error cmdSubscribe(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return nameCommand(s, c, p, &mbox::MBox::SubscribeFolder, kA | kB | kI, "SUBSCRIBE");
}
Error cmdUnsubscribe(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  // UNSUBSCRIBE refuses system folders as protected; SUBSCRIBE has no such case.
  return nameCommand(s, c, p, &mbox::MBox::UnsubscribeFolder, kA | kB | kEsys | kJ, "UNSUBSCRIBE");
}

Error cmdRename(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  std::string old_name = parsers::parser_tools::UnquoteMboxName(p.Get("oldname"));
  std::string new_name = parsers::parser_tools::UnquoteMboxName(p.Get("newname"));
  auto blank = [](const std::string& n) {
    return std::all_of(n.begin(), n.end(), [](unsigned char ch) { return std::isspace(ch); });
  };
  // The new name is checked first, so when both names are blank the reply names the new one.
  if (blank(new_name)) {
    s.SendMsg(tag + " NO [CANNOT] Invalid mailbox new name. Name is empty");
    return ErrContinue;
  }
  if (blank(old_name)) {
    s.SendMsg(tag + " NO [CANNOT] Invalid mailbox old name. Name is empty");
    return ErrContinue;
  }
  Error e = s.Mbox->RenameFolder(c, old_name, new_name);
  if (!e) {
    s.SendMsg(tag + " OK RENAME completed.");
    return ErrContinue;
  }
  // An existing-folder clash concerns the target, so it is reported with the new name. Every other
  // outcome concerns the source and is reported with the old name.
  if (commerr::Is(e, oe::ErrImapMailboxNameExists))
    return FolderOutcome(s, c, tag, e, kC, new_name);
  return FolderOutcome(s, c, tag, e, kA | kB | kF | kEsys, old_name);
}

Error cmdList(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return listCommand(s, c, p, false);
}
Error cmdLsub(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  return listCommand(s, c, p, true);
}

Error cmdStatus(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  static const std::vector<std::string> valid = {"MESSAGES", "RECENT",  "UIDNEXT", "UIDVALIDITY",
                                                 "UNSEEN",   "DELETED", "SIZE"};
  const std::string& tag = p.Get("tag");
  auto name = MboxName(s, p, "mbname");
  // The name is checked before the items, so a blank name is answered even when the item list is
  // also bad.
  if (!name) return ErrContinue;
  std::vector<std::string> items;
  const std::string& el = p.Get("elements");
  size_t start = 0;
  while (true) {
    size_t sp = el.find(' ', start);
    // A length of npos takes the rest of the string for the last piece.
    std::string piece = el.substr(start, sp == std::string::npos ? sp : sp - start);
    piece = helpers::utf8::AsciiUpper(piece);
    // Pieces come from splitting on each single space. With "messages  unseen", the first piece is
    // MESSAGES and the second is empty, so the reply is BAD "Invalid status item ." An empty list
    // fails the same way. This BAD is sent directly, not through SyntaxError.
    if (std::find(valid.begin(), valid.end(), piece) == valid.end()) {
      s.SendMsg(tag + " BAD Error in IMAP command STATUS: Invalid status item " + piece + ".");
      return ErrContinue;
    }
    items.push_back(piece);
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  auto info = s.Mbox->FolderStatus(c, *name, items);
  if (!info) return FolderOutcome(s, c, tag, info.error(), kA | kB | kD, *name);
  // Only presence is tested, so the reply keeps the fixed order below, and an item asked for twice
  // appears once.
  auto has = [&](const char* w) { return std::find(items.begin(), items.end(), w) != items.end(); };
  std::vector<std::string> out;
  if (has("MESSAGES")) out.push_back(fmt::format("MESSAGES {}", info->Exists));
  // RECENT is always reported as 0, whatever the folder holds.
  if (has("RECENT")) out.push_back("RECENT 0");
  if (has("UIDNEXT")) out.push_back(fmt::format("UIDNEXT {}", info->Uidnext));
  if (has("UIDVALIDITY")) out.push_back(fmt::format("UIDVALIDITY {}", info->Uidvalidity));
  if (has("UNSEEN")) out.push_back(fmt::format("UNSEEN {}", info->Unseen));
  if (has("DELETED")) out.push_back(fmt::format("DELETED {}", info->Deleted));
  if (has("SIZE")) out.push_back(fmt::format("SIZE {}", info->Size));
  // The name goes out as a reply must write it (quoted unless an atom).
  s.SendMsg(fmt::format("* STATUS {} ({})", mbox::MailboxNameText(*name), fmt::join(out, " ")));
  s.SendMsg(tag + " OK STATUS completed.");
  return ErrContinue;
}

}  // namespace mailengine::imap
