// LIST and LSUB: the pattern match, the role map and the entries of the reply lines.
#include <algorithm>

#include "libs/helpers/imap_utf7.h"
#include "mailengine/mbox/mbox.h"

namespace mailengine::mbox {

using commerr::Err;

namespace {

// Answers LIST and LSUB for one MBox session. filterFolders unquotes the reference and the
// pattern, puts INBOX ahead of the storage's folder list and keeps the names that both match.
// ListFolders and ListSubscribedFolders turn those names into ListEntry records, each with the
// quoted separator and the wire form of the name. roleByFolder turns the storage's role-to-folder
// map around so that each entry can carry a role attribute such as \Sent. Each call reads the
// folder list, the roles and, for LSUB, the subscriptions afresh, and the first reading that fails
// ends the call with its error.
std::string Unquote(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::vector<std::string>> MBox::filterFolders(const Context& c, std::string reference,
                                                     std::string pattern) {
  // Unquote strips every leading and trailing double quote, so "\"Work\"" becomes Work, a value of
  // quotes alone becomes empty, and quotes inside the name stay.
  reference = Unquote(std::move(reference));
  pattern = Unquote(std::move(pattern));
  auto list = Inbox_->ListFolders(c);
  if (!list) return Err(list.error());
  // INBOX is added here because the storage list leaves it out, and it comes first, so it heads
  // any result it is part of.
  std::vector<std::string> candidates{"INBOX"};
  candidates.insert(candidates.end(), list->begin(), list->end());
  std::vector<std::string> out;
  for (auto& name : candidates) {
    // The final true makes the reference match only the beginning of the name, while the pattern
    // below must match the whole name; an empty reference lets every name through.
    if (!reference.empty() && !MatchPattern(reference, name, pathSep_, true)) continue;
    if (!MatchPattern(pattern, name, pathSep_)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

Result<std::map<std::string, std::string>> MBox::roleByFolder(const Context& c) {
  auto roles = Inbox_->GetIMAPDefaultFolders(c);
  if (!roles) return Err(roles.error());
  std::map<std::string, std::string> out;
  for (const auto& [role, folder] : *roles) {
    std::string imap = helpers::ToImap4Utf7(folder);
    // Keyed by the modified UTF-7 form so that the keys compare equal with the names filterFolders
    // returns; a folder whose conversion is empty gives no key.
    if (!imap.empty()) out[imap] = role;
  }
  return out;
}

Result<std::vector<ListEntry>> MBox::ListFolders(const Context& c, const std::string& reference,
                                                 const std::string& pattern) {
  const std::string sep_text = ImapQuoted(pathSep_);
  // RFC 3501, section 6.3.8: an empty pattern asks for the separator and the root of the
  // names; a pattern that matches nothing is answered with no line at all.
  if (Unquote(pattern).empty()) return std::vector<ListEntry>{{{"\\Noselect"}, sep_text, "\"\""}};
  auto names = filterFolders(c, reference, pattern);
  if (!names) return Err(names.error());
  // No match gives no line at all, and the roles and the second folder list are then never read.
  if (names->empty()) return std::vector<ListEntry>{};
  auto roles = roleByFolder(c);
  if (!roles) return Err(roles.error());
  // Children are judged against the full list, not the filtered names: with pattern "%" the
  // subfolders of Old are filtered out, yet Old is still marked \HasChildren.
  auto all = Inbox_->ListFolders(c);
  if (!all) return Err(all.error());
  const std::string root = sharedRoot(c);
  std::vector<ListEntry> out;
  for (const auto& name : *names) {
    ListEntry e{{}, sep_text, MailboxNameText(name)};
    // The shared-folder root is listed but cannot be selected.
    if (!root.empty() && root == name) e.Attrs.push_back("\\Noselect");
    const std::string below = name + pathSep_;
    bool children = std::any_of(all->begin(), all->end(), [&](const std::string& f) {
      return f.compare(0, below.size(), below) == 0;
    });
    e.Attrs.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
    auto role = roles->find(name);
    // The role attribute follows the children attribute, so a Sent folder without subfolders gives
    // \HasNoChildren, then \Sent.
    if (role != roles->end()) e.Attrs.push_back("\\" + role->second);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ListEntry>> MBox::ListSubscribedFolders(const Context& c,
                                                           const std::string& reference,
                                                           const std::string& pattern) {
  auto names = filterFolders(c, reference, pattern);
  if (!names) return Err(names.error());
  auto roles = roleByFolder(c);
  if (!roles) return Err(roles.error());
  auto subs = subscription_->Subscribed(c);
  if (!subs) return Err(subs.error());
  const std::string sep_text = ImapQuoted(pathSep_);
  std::vector<ListEntry> out;
  for (const auto& name : *names) {
    // LSUB keeps only the names that were both matched and subscribed, and it carries only role
    // attributes, with no children attributes or \Noselect; an empty pattern gets no special
    // answer here.
    if (std::find(subs->begin(), subs->end(), name) == subs->end()) continue;
    ListEntry e{{}, sep_text, MailboxNameText(name)};
    auto role = roles->find(name);
    if (role != roles->end()) e.Attrs.push_back("\\" + role->second);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace mailengine::mbox
