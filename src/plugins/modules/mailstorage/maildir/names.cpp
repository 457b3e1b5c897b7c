/*
 * Name and path helpers for folders and message files. It checks names that become directories and
 * settings keys, and splits Maildir message file names of the form mid:info into their parts. It
 * lists directories sorted by name. It also parses IMAP message sets into single numbers and
 * ranges, which MsgSet::condition turns into an SQL condition on the c.uid or c.num column.
 */
#include "plugins/modules/mailstorage/maildir/names.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "libs/helpers/randomid/randomid.h"
#include "libs/helpers/utf8/quote.h"
#include "libs/journal/journal.h"

namespace plugins::modules::mailstorage::maildir {

const Error ErrUnsafeName = commerr::New("unsafe name");

Error SysError(std::string_view op, const std::string& path, int err) {
  return commerr::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Drops every leading dot. For example, ".Sent" gives "Sent", "..a" gives "a", and "..." gives an
// empty string.
std::string FolderOfDir(std::string_view dir_name) {
  const size_t start = dir_name.find_first_not_of('.');
  return std::string(start == std::string_view::npos ? std::string_view() : dir_name.substr(start));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// '/' would make a path of several levels, and '|' is the separator inside settings keys. Control
// characters and DEL are rejected as well.
Error CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return commerr::Trace(ErrUnsafeName);
  for (unsigned char ch : name)
    if (ch == '/' || ch == '|' || ch < 0x20 || ch == 0x7f) return commerr::Trace(ErrUnsafeName);
  return {};
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// For example, "123.abc:2,FS" gives mid "123.abc", info "2,FS" and letters "FS". Text after a
// second comma is not part of letters. A name without a colon fills only mid and leaves has_colon
// false.
MsgName ParseMsgName(std::string_view name) {
  MsgName m;
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    m.mid = std::string(name);
    return m;
  }
  m.has_colon = true;
  m.mid = std::string(name.substr(0, colon));
  m.info = std::string(name.substr(colon + 1));
  size_t comma = m.info.find(',');
  if (comma != std::string::npos) {
    size_t end = m.info.find(',', comma + 1);
    m.letters = m.info.substr(comma + 1, end == std::string::npos ? end : end - comma - 1);
  }
  return m;
}

std::string MsgFileName(std::string_view mid, std::string_view letters) {
  return fmt::format("{}:2,{}", mid, letters);
}

bool MsgHasFlagSign(std::string_view name, char letter) {
  return ParseMsgName(name).letters.find(letter) != std::string::npos;
}

// An info part of exactly two comma pieces is returned as it is. Any other info part is renamed to
// mid:first,letters. For example, "m:2" becomes "m:2," and returns nothing. "m:2,S,x" becomes
// "m:2,S" and returns "S". A name with no colon becomes "m:,". When the rename fails, it is logged
// at debug level and the letters come back empty.
std::string NormalizeInfoPart(const ctx::Context& c, const std::string& dir,
                              const std::string& name) {
  MsgName m = ParseMsgName(name);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = m.info.find(',', start);
    pieces.push_back(m.info.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() == 2) return pieces[1];
  std::string letters = pieces.size() > 2 ? pieces[1] : std::string();
  std::string fixed = m.mid + ":" + pieces[0] + "," + letters;
  if (std::rename(Join(dir, name).c_str(), Join(dir, fixed).c_str()) != 0) {
    journal::Debug(c, commerr::Trace(SysError("rename", Join(dir, name), errno)));
    return "";
  }
  return letters;
}

// Reads the digits before the first '.', so "1234.abc" gives 1234. An empty or non-numeric head
// gets an error text in the form of strconv.ParseInt.
Result<int64_t> MidSeconds(std::string_view mid) {
  std::string_view head = mid.substr(0, mid.find('.'));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (head.empty() || ec != std::errc() || p != head.data() + head.size())
    return commerr::Err(commerr::New(
        fmt::format("strconv.ParseInt: parsing {}: invalid syntax", helpers::utf8::Quote(head))));
  return v;
}

// Checks characters only, so a malformed set such as ":::" still passes and is then dropped
// element by element in ParseMsgSet.
bool IsMsgSet(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == ':' || ch == ',' || ch == '*';
  });
}

Result<bool> IsDirectory(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return commerr::Unexpected(SysError("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

// errno is reset before each readdir, because readdir's null return means either the end or an
// error. When d_type is unknown, lstat decides, so a symlink to a directory counts as a
// non-directory. Entries are sorted by byte order of their names.
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return commerr::Err(SysError("open", dir, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      std::string p = Join(dir, n);
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), is_dir});
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return commerr::Err(SysError("read", dir, read_err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string NewUuidHex() { return helpers::randomid::NewHex(); }

// "*" stands for highest. A single number above highest is dropped. A range has its ends swapped
// when given reversed, and its top is clamped to highest. With highest 10, "3:*" gives (3,10) and
// "15:2" gives (2,10). Up to 19 digits fit in uint64_t without overflow. An element with more than
// one colon is dropped silently. Any other bad element is logged and dropped.
MsgSet ParseMsgSet(const ctx::Context& c, const std::string& set, uint64_t highest) {
  MsgSet out;
  if (highest == 0) return out;
  auto number = [&](std::string_view t, uint64_t& v) {
    if (t == "*") {
      v = highest;
      return true;
    }
    if (t.empty() || t.size() > 19) return false;
    v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    return true;
  };
  size_t start = 0;
  while (start <= set.size()) {
    size_t comma = set.find(',', start);
    std::string_view el(set.data() + start,
                        (comma == std::string::npos ? set.size() : comma) - start);
    size_t colon = el.find(':');
    uint64_t a = 0, b = 0;
    if (colon != std::string_view::npos && el.find(':', colon + 1) != std::string_view::npos) {
      // More than two ends: dropped.
    } else if (colon == std::string_view::npos ? !number(el, a)
                                               : !number(el.substr(0, colon), a) ||
                                                     !number(el.substr(colon + 1), b)) {
      journal::Debug(c, fmt::format("message set element {} dropped", std::string(el)));
    } else if (colon == std::string_view::npos) {
      if (a <= highest) out.nums.push_back(a);
    } else {
      out.ranges.emplace_back(std::min(a, b), std::min(std::max(a, b), highest));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// For example, nums {1,5} and range (3,10) with uid true give "((c.uid in (1, 5)) or ((c.uid >= 3)
// and (c.uid <= 10)))".
std::string MsgSet::condition(bool uid) const {
  const char* col = uid ? "uid" : "num";
  std::vector<std::string> parts;
  if (!nums.empty()) parts.push_back(fmt::format("(c.{} in ({}))", col, fmt::join(nums, ", ")));
  for (auto [a, b] : ranges)
    parts.push_back(fmt::format("((c.{} >= {}) and (c.{} <= {}))", col, a, col, b));
  return fmt::format("({})", fmt::join(parts, " or "));
}

}  // namespace plugins::modules::mailstorage::maildir
