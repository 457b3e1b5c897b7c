// LIST and LSUB: the pattern match, the role map and the entries of the reply lines.
#include <algorithm>

#include "libs/helpers/imap_utf7.h"
#include "mailengine/mbox/mbox.h"

namespace mailengine::mbox {

using commerr::Err;

namespace {

std::string Unquote(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

// An IMAP quoted string.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view name, std::string_view sep,
                  bool prefix_only) {
  // row[j]: the pattern read so far matches name[0, j). One row per pattern character keeps
  // the work at pattern length times name length whatever the wildcards.
  const size_t n = name.size();
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (char pc : pattern) {
    std::fill(next.begin(), next.end(), 0);
    if (pc == '*') {
      bool any = false;
      for (size_t j = 0; j <= n; ++j) {
        any = any || row[j];
        next[j] = any;
      }
    } else if (pc == '%') {
      bool run = false;
      for (size_t j = 0; j <= n; ++j) {
        if (j > 0 && sep.find(name[j - 1]) != std::string_view::npos) run = false;
        run = run || row[j];
        next[j] = run;
      }
    } else {
      for (size_t j = 1; j <= n; ++j) next[j] = row[j - 1] && name[j - 1] == pc;
    }
    row.swap(next);
  }
  if (!prefix_only) return row[n];
  return std::any_of(row.begin(), row.end(), [](char v) { return v != 0; });
}

std::string MailboxNameText(std::string_view name) {
  // RFC 3501 section 9: an astring is bare only when every character is an ASTRING-CHAR.
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    return u > 0x20 && u < 0x7f && std::string_view("(){%*\"\\").find(ch) == std::string_view::npos;
  });
  if (bare) return std::string(name);
  return Quoted(name);
}

Result<std::vector<std::string>> MBox::filterFolders(const Context& c, std::string reference,
                                                     std::string pattern) {
  reference = Unquote(std::move(reference));
  pattern = Unquote(std::move(pattern));
  auto list = Inbox_->ListFolders(c);
  if (!list) return Err(list.error());
  std::vector<std::string> candidates{"INBOX"};
  candidates.insert(candidates.end(), list->begin(), list->end());
  std::vector<std::string> out;
  for (auto& name : candidates) {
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
    if (!imap.empty()) out[imap] = role;
  }
  return out;
}

Result<std::vector<ListEntry>> MBox::ListFolders(const Context& c, const std::string& reference,
                                                 const std::string& pattern) {
  auto names = filterFolders(c, reference, pattern);
  if (!names) return Err(names.error());
  auto roles = roleByFolder(c);
  if (!roles) return Err(roles.error());
  auto all = Inbox_->ListFolders(c);
  if (!all) return Err(all.error());
  const std::string sep_text = Quoted(pathSep_);
  if (names->empty()) return std::vector<ListEntry>{{{"\\Noselect"}, sep_text, "\"\""}};
  const std::string root = sharedRoot(c);
  std::vector<ListEntry> out;
  for (const auto& name : *names) {
    ListEntry e{{}, sep_text, MailboxNameText(name)};
    if (!root.empty() && root == name) e.Attrs.push_back("\\Noselect");
    const std::string below = name + pathSep_;
    bool children = std::any_of(all->begin(), all->end(), [&](const std::string& f) {
      return f.compare(0, below.size(), below) == 0;
    });
    e.Attrs.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
    auto role = roles->find(name);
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
  const std::string sep_text = Quoted(pathSep_);
  std::vector<ListEntry> out;
  for (const auto& name : *names) {
    if (std::find(subs->begin(), subs->end(), name) == subs->end()) continue;
    ListEntry e{{}, sep_text, MailboxNameText(name)};
    auto role = roles->find(name);
    if (role != roles->end()) e.Attrs.push_back("\\" + role->second);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace mailengine::mbox
