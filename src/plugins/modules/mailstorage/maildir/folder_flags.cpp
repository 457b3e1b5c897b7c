// Flags: their names map to the letters of the message file names (the index keeps the
// map), and each change renames the file; STORE changes a whole message set, syncing cur
// once at its end.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "libs/durable/durable.h"
#include "libs/helpers/text.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;
using osteltypes::ValueAndError;

namespace {

class storeFlagsIter final : public osteltypes::ImapStoreFlagsIter {
 public:
  storeFlagsIter(std::shared_ptr<Folder> folder, std::unique_ptr<infoIter> infos,
                 std::string letters, bool uid, bool silent, char op)
      : folder_(std::move(folder)),
        infos_(std::move(infos)),
        letters_(std::move(letters)),
        uid_(uid),
        silent_(silent),
        op_(op) {}
  Error Close(const ctx::Context&) override {
    infos_->Close();
    return std::exchange(renamed_, false) ? folder_->SyncCur() : Error();
  }
  bool Next(const ctx::Context& c) override {
    return infos_->NextValue(cur_, [&](ImapMsgInfo& info) { return Change(c, info); });
  }
  Result<osteltypes::ImapNumText> Val(const ctx::Context&) override { return std::move(cur_); }

 private:
  Result<osteltypes::ImapNumText> Change(const ctx::Context& c, ImapMsgInfo& info) {
    auto r = folder_->changeMsgLetters(c, info, op_, letters_);
    if (!r) return Err(r.error());
    renamed_ |= r->first > 0;
    osteltypes::ImapNumText out{info.Num, info.Uid, ""};
    if (silent_ || r->first == 0) return out;
    out.text = fmt::format("{}FLAGS ({})", uid_ ? fmt::format("UID {} ", info.Uid) : "",
                           fmt::join(r->second, " "));
    return out;
  }

  std::shared_ptr<Folder> folder_;
  std::unique_ptr<infoIter> infos_;
  std::string letters_;
  bool uid_;
  bool silent_;
  char op_;
  bool renamed_ = false;
  Result<osteltypes::ImapNumText> cur_ = osteltypes::ImapNumText{};
};

}  // namespace

ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> Folder::GetStoreIter(
    const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& op,
    const std::string& flags, bool uid, bool silent) {
  std::vector<std::string> names;
  size_t start = 0;
  while (!flags.empty() && start <= flags.size()) {
    size_t sp = flags.find(' ', start);
    names.push_back(flags.substr(start, sp == std::string::npos ? sp : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  auto it = infoIter::New(c, set.text, *this, set.uids);
  if (!it) return {nullptr, Trace(it.error())};
  // The names become letters once for the whole set; a new keyword gets its letter here.
  std::string letters = flagNamesToSigns(c, names);
  const char kind = op == "+" ? '+' : op == "-" ? '-' : '=';
  return {std::make_shared<storeFlagsIter>(shared_from_this(), std::move(*it), std::move(letters),
                                           uid, silent, kind),
          {}};
}

Result<std::string> Folder::FlagNormalName(const ctx::Context&, const std::string& name) {
  auto sign = index_->FlagSign(name);
  if (!sign) return Err(sign.error());
  auto names = index_->FlagSignsNames();
  if (!names) return Err(names.error());
  return (*names)[*sign];
}

std::vector<std::string> Folder::NormalNames(const ctx::Context& c,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto normal = FlagNormalName(c, name);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      continue;
    }
    out.push_back(std::move(*normal));
  }
  return out;
}

std::string Folder::flagNamesToSigns(const ctx::Context& c, const std::vector<std::string>& names) {
  std::string letters;
  if (!index_) return letters;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto sign = index_->FlagSign(name);
    if (!sign) {
      journal::Debug(c, Trace(commerr::Wrap(sign.error(), fmt::format("flag {} ignored: {}", name,
                                                                      sign.error().Text()))));
      continue;
    }
    if (letters.find(*sign) == std::string::npos) letters += *sign;
  }
  return letters;
}

Result<std::vector<std::string>> Folder::NamesOfLetters(std::string_view letters) {
  auto map = index_->SignNames();
  if (!map) return Err(map.error());
  for (char l : letters)
    if (!(*map)->contains(l)) {
      // A letter another connection gave meanwhile.
      map = index_->SignNames(true);
      if (!map) return Err(map.error());
      break;
    }
  std::vector<std::string> out;
  for (char l : letters)
    if (auto it = (*map)->find(l); it != (*map)->end()) out.push_back(it->second);
  return out;
}

Result<std::vector<std::string>> Folder::getMsgFlagNames(const ctx::Context&,
                                                         const ImapMsgInfo& info) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  return NamesOfLetters(ParseMsgName(BaseName(path)).letters);
}

Result<std::pair<int, std::vector<std::string>>> Folder::changeMsgLetters(
    const ctx::Context&, ImapMsgInfo& info, char op, std::string_view letters) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  for (int attempt = 0;; ++attempt) {
    const std::string old_path = PathOf(info);
    if (old_path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
    const std::string now = ParseMsgName(BaseName(old_path)).letters;
    std::string next;
    if (op != '=')
      for (char l : now)
        if ((op == '+' || letters.find(l) == std::string_view::npos) &&
            next.find(l) == std::string::npos)
          next += l;
    if (op != '-')
      for (char l : letters)
        if (next.find(l) == std::string::npos) next += l;
    int changes = 0;
    for (char l : now)
      if (next.find(l) == std::string::npos) ++changes;
    for (char l : next)
      if (now.find(l) == std::string::npos) ++changes;
    if (changes == 0) return std::pair{0, std::vector<std::string>()};
    std::sort(next.begin(), next.end());
    std::string mid = info.Mid.empty() ? ParseMsgName(BaseName(old_path)).mid : info.Mid;
    const std::string new_path = Join(durable::DirOf(old_path), MsgFileName(mid, next));
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0) {
      const int err = errno;
      // Another session renamed the file since cur was listed (its letters now count), or
      // expunged it.
      if (err == ENOENT) {
        if (!RefreshPath(*this, info)) return Err(ErrMessageGone);
        if (attempt < 3) continue;
      }
      return Err(SysError("rename", old_path, err));
    }
    info.Params["path"] = new_path;
    auto names = NamesOfLetters(next);
    if (!names) return Err(names.error());
    return std::pair{changes, std::move(*names)};
  }
}

Result<std::pair<int, std::vector<std::string>>> Folder::setMsgFlagNames(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::vector<std::string> wanted;
  for (auto& normal : NormalNames(c, names))
    if (std::find(wanted.begin(), wanted.end(), normal) == wanted.end())
      wanted.push_back(std::move(normal));
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  int changes = 0;
  for (const auto& n : *current)
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) ++changes;
  for (const auto& n : wanted)
    if (std::find(current->begin(), current->end(), n) == current->end()) ++changes;
  if (changes == 0) return std::pair{0, std::move(*current)};
  std::string letters = flagNamesToSigns(c, wanted);
  std::sort(letters.begin(), letters.end());
  const std::string old_path = PathOf(info);
  std::string mid = info.Mid.empty() ? ParseMsgName(BaseName(old_path)).mid : info.Mid;
  const std::string new_path = Join(durable::DirOf(old_path), MsgFileName(mid, letters));
  if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
    return Err(SysError("rename", old_path, errno));
  info.Params["path"] = new_path;
  auto now = getMsgFlagNames(c, info);
  if (!now) return Err(now.error());
  return std::pair{changes, std::move(*now)};
}

Result<std::pair<int, std::vector<std::string>>> Folder::addFlagNamesToMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  std::vector<std::string> set = *current;
  for (auto& normal : NormalNames(c, names))
    if (std::find(set.begin(), set.end(), normal) == set.end()) set.push_back(std::move(normal));
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

Result<std::pair<int, std::vector<std::string>>> Folder::delFlagNamesFromMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  const std::vector<std::string> gone = NormalNames(c, names);
  std::vector<std::string> set;
  for (const auto& n : *current)
    if (std::find(gone.begin(), gone.end(), n) == gone.end()) set.push_back(n);
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

}  // namespace plugins::modules::mailstorage::maildir
