// The index of a loaded file (internal to udb): the first position of every lookup key,
// and the group memberships in both directions, built once per file version.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::udb {

enum Key : int {
  kUserEmail,
  kUserAlt,
  kUserUid,
  kGroupName,
  kGroupEmail,
  kGroupAlt,
  kGroupGid,
  kRedirectEmail,
  kRedirectRid,
  kKeyKinds,
};

struct Index {
  // Per key kind: key (lower-cased for addresses and names) -> first position.
  std::array<std::unordered_map<std::string, size_t>, kKeyKinds> first;
  // Uid -> the groups whose MemberUsers hold it, in file order, each once.
  std::unordered_map<std::string, std::vector<size_t>> groups_of_user;
  // Gid -> the groups whose MemberGroups hold it, in file order, each once.
  std::unordered_map<std::string, std::vector<size_t>> parents;
};

Index BuildIndex(const JsonDB& db);

// One loaded file version, shared read-only by the loads that found it unchanged.
struct Snapshot {
  JsonDB db;
  Index index;
};

}  // namespace plugins::modules::userdb::jsonfile::udb
