// The records of a JSON user database file and their JSON text. The file is read and
// written by hand (and by older releases), so the text form is fixed: member names are
// the field names, members in field order, a list that was never set is null while an
// emptied one is [], tab indentation, no final newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace plugins::modules::userdb::jsonfile::structs {

// A list member that distinguishes "never set" (null in the file) from "empty" ([]).
template <class T>
using List = std::optional<std::vector<T>>;

// The items of a list member, none for a null one.
template <class T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kNone;
  return l ? *l : kNone;
}

// A mailbox user.
struct JsonUser {
  // 32 lower-case hex digits; never changes.
  std::string Uid;
  // The primary address as typed (trimmed, letter case kept).
  std::string Email;
  // 128 lower-case hex digits: SHA-512 of the password's bytes.
  std::string Password;
  std::string DisplayName;
  List<std::string> AlternateEmails;
  // MB; negative: no quota of the user's own.
  int64_t Quota = 0;
};

struct JsonGroup {
  std::string Gid;
  std::string Name;
  std::string Email;
  List<std::string> AlternateEmails;
  // Gid values.
  List<std::string> MemberGroups;
  // Uid values.
  List<std::string> MemberUsers;
};

struct JsonRedirect {
  std::string Rid;
  std::string Email;
  // Addresses of this source's users or groups, or any other address.
  List<std::string> Destinations;
  std::string Name;
};

struct JsonDB {
  List<JsonUser> Users;
  List<JsonGroup> Groups;
  List<JsonRedirect> Redirects;
};

// The two settings of one source.
struct JsonFileParams {
  std::string Dir;
  std::string MasterUsersGroup;
};

// One JSON value read into a JsonDB. Member names match the field names without regard to
// letter case, unknown members are skipped, null leaves a member unset. Anything else of
// the wrong JSON type (a fraction or a text for Quota, an object for a list ...) fails the
// whole decoding, as does text that is not one JSON value.
commerr::Result<JsonDB> DecodeJsonDB(std::string_view text);

// The file text of db. Texts are UTF-8 with "<", ">", "&", U+2028 and U+2029 escaped
// (so a file pasted into a page or a script stays inert); invalid bytes become U+FFFD.
std::string EncodeJsonDB(const JsonDB& db);

}  // namespace plugins::modules::userdb::jsonfile::structs
