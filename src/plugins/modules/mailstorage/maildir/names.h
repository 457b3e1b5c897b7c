// Names inside a Maildir tree: which outside names may become path elements, how a message
// file's name carries its storage id and flag letters, and small directory helpers. Every
// path the storage builds from a domain, a local part or a folder name passes CheckName
// first, so no outside name can leave the storage root.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;

// "unsafe name": empty, ".", "..", or holding "/", NUL, a control character or "|".
extern const Error ErrUnsafeName;

// ErrUnsafeName (traced) unless name may be one path element.
Error CheckName(std::string_view name);
// a + "/" + b.
std::string Join(std::string_view a, std::string_view b);
// The folder a directory of a mailbox stands for: its name without the leading dots.
std::string FolderOfDir(std::string_view dir_name);
// What follows the last "/" of a path (the whole path without one).
std::string BaseName(const std::string& path);
// "<op> <path>: <strerror(err)>", the failure of a system call on a path.
Error SysError(std::string_view op, const std::string& path, int err);

// The index file, beside cur/new/tmp in every folder directory.
inline constexpr const char* kInfoFile = "ostel_info.sqlite3";
inline constexpr const char* kSubscriptionFile = "ostel_subscription.sqlite3";
inline constexpr const char* kDailyCountFile = "ostel_daily_sent_msg_count.sqlite3";
inline constexpr const char* kRulesFile = "ostel_rules.json";
inline constexpr const char* kOutgoingRulesFile = "ostel_outgoing_rules.json";

// A message file name "<mid>:2,<letters>" taken apart. The mid is everything before the
// first ":" (the whole name without one); the letters are the second ","-separated piece
// of what follows that ":".
struct MsgName {
  std::string mid;
  std::string info;     // after the first ":"; empty without one
  std::string letters;  // empty when the info part has no ","
  bool has_colon = false;
};
MsgName ParseMsgName(std::string_view name);
// "<mid>:2,<letters>".
std::string MsgFileName(std::string_view mid, std::string_view letters);
// Whether the name's letters hold the letter.
bool MsgHasFlagSign(std::string_view name, char letter);
// Brings a name's info part to the two-piece form "<a>,<letters>" by renaming the file in
// dir when needed; a failed rename is logged and the file then counts as having no letters.
// Returns the letters.
std::string NormalizeInfoPart(const ctx::Context& c, const std::string& dir,
                              const std::string& name);

// The Unix seconds before the first "." of a mid; a parse error otherwise.
Result<int64_t> MidSeconds(std::string_view mid);

// A parsed message set: single numbers and ranges, "*" standing for the highest number.
struct MsgSet {
  std::vector<uint64_t> nums;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // The SQL condition over the alias c of num_uid_map; "()" for an empty set.
  std::string condition(bool uid) const;
};
// Elements that do not parse are dropped (with a debug line); with highest 0 the set is
// empty; numbers above highest are dropped and range ends above it lowered to it.
MsgSet ParseMsgSet(const ctx::Context& c, const std::string& set, uint64_t highest);

// Not empty, and only digits and ":", ",", "*".
bool IsMsgSet(std::string_view text);

// Whether the path, links followed, is a directory; the system error when it cannot be
// examined.
Result<bool> IsDirectory(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself (links are not followed)
};
// The entries of a directory without "." and "..", sorted by name (byte order).
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// 32 lower-case hex digits of a random version-4 UUID.
std::string NewUuidHex();

}  // namespace plugins::modules::mailstorage::maildir
