/*
 * Builds the [caption, folder] choices for folder actions. It reads a mailbox's own folders, or a
 * domain's system folders, from the storage. The shared-folder root is encoded to IMAP modified
 * UTF-7 so that folders under it can be recognised. Each path is split on the configured IMAP
 * separator into levels, and those levels make its caption. Own folders are sorted with the inbox
 * first, and shared ones are appended after them in the order the storage gave them.
 */
#include "ctl_ng/tools/user_folders.h"

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelsettings/settings.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/shared_folders.h"

namespace ctl_ng::tools {

namespace {

// Always returns at least one piece: "a.b" gives {"a","b"}, "a." gives {"a",""}, and an empty text
// gives {""}, so back() is always valid and [1] is valid once the separator was found.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  if (sep.empty()) return {s};
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size())
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// The mailbox's folders, INBOX first, the shared root itself left out.
commerr::Result<std::vector<std::string>> MailboxFolders(const ctx::Context& c,
                                                         const std::string& address,
                                                         const std::string& prefix) {
  auto box = mailengine::mbox::MBox::New(c, address);
  if (!box) return commerr::Err(box.error());
  auto listed = (*box)->ListMboxFolders(c);
  (*box)->Close(c);
  // Checked only after Close, so a failed listing still leaves the mailbox closed.
  if (!listed) return commerr::Err(listed.error());
  std::vector<std::string> folders{"INBOX"};
  bool rootSkipped = false;
  for (auto& f : *listed) {
    // The inbox is offered once, first, also where a storage lists it as the parent of its
    // sub-folders.
    if (f == "INBOX") continue;
    // Only the first entry equal to the root is dropped; an empty prefix means there is no shared
    // root, and then nothing is skipped.
    if (!rootSkipped && !prefix.empty() && f == prefix) {
      rootSkipped = true;
      continue;
    }
    folders.push_back(std::move(f));
  }
  return folders;
}

}  // namespace

std::string getSharedFoldersPrefix(const ctx::Context& c, const std::string& emailOrDom) {
  std::string domain = emailOrDom;
  if (emailOrDom.find('@') != std::string::npos) {
    auto parts = Split(emailOrDom, "@");
    // The domain is the text between the first "@" and a second one if any, lowercased; a text
    // without "@" is passed on as it is.
    domain = helpers::utf8::ToLower(parts[1]);
  }
  return plugins::actions::mailstorage::GetSharedFolderRoot(c, domain);
}

commerr::Result<FolderChoices> UserFolders(const ctx::Context& c, const std::string& userOrDomain,
                                           bool global) {
  // Encoded so that it compares with the storage's folder names, which are in modified UTF-7.
  const std::string prefix = helpers::ToImap4Utf7(getSharedFoldersPrefix(c, userOrDomain));
  commerr::Result<std::vector<std::string>> folders =
      global ? plugins::actions::mailstorage::GetSystemFolders(c, userOrDomain)
             : MailboxFolders(c, userOrDomain, prefix);
  if (!folders) return commerr::Err(folders.error());
  const auto params = ctx_funcs::GetCtxParams(c);
  auto sep = params->IMAP->PathSep.Get(c);
  if (!sep) return commerr::Err(sep.error());
  auto inboxCn = params->Web->InboxCn.Get(c);
  if (!inboxCn) return commerr::Err(inboxCn.error());

  FolderChoices own;
  std::vector<std::string> shared;
  for (const auto& f : *folders) {
    // A shared folder is one under the root plus the separator; the root's own name does not match
    // this test.
    if (!prefix.empty() && f.starts_with(prefix + *sep)) {
      shared.push_back(f);
      continue;
    }
    auto levels = Split(helpers::FromImap4Utf7(f), *sep);
    // Only the top-level INBOX takes the configured caption; "INBOX.Work" keeps its levels.
    if (levels.size() == 1 && levels[0] == "INBOX") levels[0] = *inboxCn;
    std::string caption;
    // One ".." per level above the last: with "." as separator, "INBOX.Work.2024" splits into
    // three levels and is shown as "....2024".
    for (size_t i = 1; i < levels.size(); ++i) caption += "..";
    own.push_back({caption + levels.back(), f});
  }
  // By caption, byte by byte; the inbox before everything.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    const bool ai = a[1] == "INBOX", bi = b[1] == "INBOX";
    // True when only a is the inbox; otherwise captions compare as bytes, so "..Work" (0x2E first)
    // sorts before "Archive".
    if (ai != bi) return ai;
    return !ai && a[0] < b[0];
  });
  for (const auto& f : shared) {
    auto levels = Split(helpers::FromImap4Utf7(f), *sep);
    std::string caption = levels[0];
    for (size_t i = 1; i < levels.size(); ++i) caption += " :: " + levels[i];
    own.push_back({caption, f});
  }
  return own;
}

}  // namespace ctl_ng::tools
