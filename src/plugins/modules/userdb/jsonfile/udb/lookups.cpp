// Lookups, logins, alias expansion and group walks over one loaded file. Each lookup is
// defined once by the keys an item offers (KeysOf); the index of a loaded file and the
// scan of a changed copy both use that definition, so they cannot disagree.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <unordered_set>

#include "libs/helpers/utf8/utf8.h"
#include "plugins/modules/userdb/jsonfile/udb/index.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::udb {

namespace {

using structs::Items;

std::string Fold(std::string_view s) { return helpers::utf8::ToLower(s); }
// The argument side of an address or name lookup.
std::string FoldArg(std::string_view s) { return Fold(helpers::utf8::TrimSpace(s)); }

// Uid, gid and rid keys are compared exactly, so UserByUid("U2") misses "u2". Every other kind
// (addresses, alternates, group names) is folded.
constexpr bool Folded(Key k) { return k != kUserUid && k != kGroupGid && k != kRedirectRid; }

// Calls fn with every key of kind K that the item offers, as stored.
template <Key K, class T, class Fn>
void KeysOf(const T& item, Fn fn) {
  // Alternate kinds call fn once per listed entry, and an empty list calls it not at all. Each
  // other listed kind calls it exactly once. A kind missing from this chain calls fn never.
  if constexpr (K == kUserEmail || K == kGroupEmail || K == kRedirectEmail) {
    fn(item.Email);
  } else if constexpr (K == kUserAlt || K == kGroupAlt) {
    for (const auto& a : Items(item.AlternateEmails)) fn(a);
  } else if constexpr (K == kUserUid) {
    fn(item.Uid);
  } else if constexpr (K == kGroupGid) {
    fn(item.Gid);
  } else if constexpr (K == kRedirectRid) {
    fn(item.Rid);
  } else if constexpr (K == kGroupName) {
    fn(item.Name);
  }
}

// Items are added in ascending file order, so a key that several items offer maps to the earliest
// one, provided emplace keeps the entry already present. That is the same item the scan in FindIn
// returns first.
template <Key K, class T>
void AddKeys(Index& ix, const std::vector<T>& items) {
  // ix.first holds one map per key kind, from the stored (possibly folded) key to the item's
  // position.
  auto& m = ix.first[K];
  for (size_t i = 0; i < items.size(); ++i)
    KeysOf<K>(items[i], [&](const std::string& k) { m.emplace(Folded(K) ? Fold(k) : k, i); });
}

// Appends v to list unless it is its last entry already (items are visited in order).
void AddOnce(std::vector<size_t>& list, size_t v) {
  // Callers add positions in ascending order, so a duplicate can only be the last entry. A group
  // at position 3 that lists "u1" twice still yields [3], not [3, 3].
  if (list.empty() || list.back() != v) list.push_back(v);
}

template <Key K, class T>
int FindIn(const Index* ix, const std::vector<T>& items, std::string_view arg) {
  const std::string key = Folded(K) ? FoldArg(arg) : std::string(arg);
  // With no index, every item is scanned, so items changed in memory are found at once.
  if (ix) {
    auto it = ix->first[K].find(key);
    return it == ix->first[K].end() ? -1 : static_cast<int>(it->second);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    bool hit = false;
    KeysOf<K>(items[i], [&](const std::string& k) {
      // KeysOf cannot stop early, so once one key of the item has matched, the later keys are not
      // compared.
      if (!hit) hit = (Folded(K) ? Fold(k) : k) == key;
    });
    if (hit) return static_cast<int>(i);
  }
  return -1;
}

// Turns FindIn's -1 into nullptr; any other value must be a valid position in items.
template <class T>
const T* At(const std::vector<T>& items, int i) {
  return i < 0 ? nullptr : &items[static_cast<size_t>(i)];
}

}  // namespace

// The key maps come first, then two membership maps. groups_of_user maps a uid to the groups that
// list it directly; parents maps a gid to the groups that list it as a member group. Both hold
// ascending group positions, and members are kept exactly as written, the same way the scans
// compare them.
Index BuildIndex(const JsonDB& db) {
  Index ix;
  const auto& users = Items(db.Users);
  const auto& groups = Items(db.Groups);
  const auto& redirects = Items(db.Redirects);
  AddKeys<kUserEmail>(ix, users);
  AddKeys<kUserAlt>(ix, users);
  AddKeys<kUserUid>(ix, users);
  AddKeys<kGroupName>(ix, groups);
  AddKeys<kGroupEmail>(ix, groups);
  AddKeys<kGroupAlt>(ix, groups);
  AddKeys<kGroupGid>(ix, groups);
  AddKeys<kRedirectEmail>(ix, redirects);
  AddKeys<kRedirectRid>(ix, redirects);
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const auto& uid : Items(groups[i].MemberUsers)) AddOnce(ix.groups_of_user[uid], i);
    for (const auto& gid : Items(groups[i].MemberGroups)) AddOnce(ix.parents[gid], i);
  }
  return ix;
}

namespace {
// Views of the three lists of the current database, shared by every lookup below.
const std::vector<JsonUser>& Users(const LoadedJson& j) { return Items(j.DB().Users); }
const std::vector<JsonGroup>& Groups(const LoadedJson& j) { return Items(j.DB().Groups); }
const std::vector<JsonRedirect>& Redirects(const LoadedJson& j) { return Items(j.DB().Redirects); }
}  // namespace

// Searches only primary addresses; alternates have their own lookup.
const JsonUser* LoadedJson::UserByEmail(std::string_view e) const {
  return At(Users(*this), FindIn<kUserEmail>(index(), Users(*this), e));
}
const JsonUser* LoadedJson::UserByAlternate(std::string_view e) const {
  return At(Users(*this), FindIn<kUserAlt>(index(), Users(*this), e));
}
const JsonUser* LoadedJson::UserByUid(std::string_view uid) const {
  return At(Users(*this), UserIdxByUid(uid));
}
int LoadedJson::UserIdxByUid(std::string_view uid) const {
  return FindIn<kUserUid>(index(), Users(*this), uid);
}
const JsonGroup* LoadedJson::GroupByName(std::string_view name) const {
  return At(Groups(*this), FindIn<kGroupName>(index(), Groups(*this), name));
}
const JsonGroup* LoadedJson::GroupByEmail(std::string_view e) const {
  return At(Groups(*this), FindIn<kGroupEmail>(index(), Groups(*this), e));
}
const JsonGroup* LoadedJson::GroupByAlternate(std::string_view e) const {
  return At(Groups(*this), FindIn<kGroupAlt>(index(), Groups(*this), e));
}
const JsonGroup* LoadedJson::GroupByGid(std::string_view gid) const {
  return At(Groups(*this), GroupIdxByGid(gid));
}
int LoadedJson::GroupIdxByGid(std::string_view gid) const {
  return FindIn<kGroupGid>(index(), Groups(*this), gid);
}
const JsonRedirect* LoadedJson::RedirectByEmail(std::string_view e) const {
  return At(Redirects(*this), FindIn<kRedirectEmail>(index(), Redirects(*this), e));
}
const JsonRedirect* LoadedJson::RedirectByRid(std::string_view rid) const {
  return At(Redirects(*this), RedirectIdxByRid(rid));
}
int LoadedJson::RedirectIdxByRid(std::string_view rid) const {
  return FindIn<kRedirectRid>(index(), Redirects(*this), rid);
}

std::string LoadedJson::NormalizeEmail(std::string_view email) const {
  const JsonUser* u = UserByEmail(email);
  return u ? u->Email : std::string();
}

// -1 stands for an unknown user, and a stored Quota of -1 is returned the same way.
int64_t LoadedJson::UserQuotaMB(std::string_view email) const {
  const JsonUser* u = UserByEmail(email);
  return u ? u->Quota : -1;
}

// Returns a copy of the index list or builds the same list by scanning. It holds the positions of
// groups that list uid directly, in file order, with uid compared exactly.
std::vector<size_t> LoadedJson::GroupsOfUser(const std::string& uid) const {
  if (const Index* ix = index()) {
    auto it = ix->groups_of_user.find(uid);
    return it == ix->groups_of_user.end() ? std::vector<size_t>{} : it->second;
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < Groups(*this).size(); ++i)
    for (const auto& m : Items(Groups(*this)[i].MemberUsers))
      if (m == uid) AddOnce(out, i);
  return out;
}

// Positions of the groups that list gid among their MemberGroups, in file order. The gid is
// compared exactly.
std::vector<size_t> LoadedJson::ParentsOf(const std::string& gid) const {
  if (const Index* ix = index()) {
    auto it = ix->parents.find(gid);
    return it == ix->parents.end() ? std::vector<size_t>{} : it->second;
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < Groups(*this).size(); ++i)
    for (const auto& m : Items(Groups(*this)[i].MemberGroups))
      if (m == gid) AddOnce(out, i);
  return out;
}

// SHA-512 of the raw bytes, as 128 lower-case hex characters. Each byte gives its high nibble and
// then its low one, e.g. 0xa3 becomes "a3".
std::string PasswordDigest(std::string_view password) {
  unsigned char md[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(password.data()), password.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA512_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA512_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

// Only a primary address logs in. The size check must come before CRYPTO_memcmp, which compares a
// fixed count of bytes. An empty or upper-case stored digest therefore never matches.
bool LoadedJson::CheckAuth(std::string_view username, std::string_view password,
                           bool master) const {
  const JsonUser* u = UserByEmail(username);
  if (!u) return false;
  const std::string digest = PasswordDigest(password);
  if (u->Password.size() != digest.size() ||
      CRYPTO_memcmp(u->Password.data(), digest.data(), digest.size()) != 0)
    return false;
  if (!master) return true;
  // A master login also needs membership, direct or through nested groups, in the group named by
  // Params.MasterUsersGroup.
  return IsMemeberOfGroup(u->Uid, Params.MasterUsersGroup);
}

// The group is found by its folded name, while uid is compared exactly. Member gids that match no
// group are skipped.
bool LoadedJson::IsMemeberOfGroup(std::string_view uid, std::string_view group) const {
  int start = FindIn<kGroupName>(index(), Groups(*this), group);
  if (start < 0) return false;
  // Depth first over member groups; a group seen once is not walked again, so a loop in
  // a hand-edited file ends.
  std::unordered_set<int> seen{start};
  std::vector<int> todo{start};
  while (!todo.empty()) {
    const JsonGroup& g = Groups(*this)[static_cast<size_t>(todo.back())];
    todo.pop_back();
    for (const auto& m : Items(g.MemberUsers))
      if (m == uid) return true;
    const auto& members = Items(g.MemberGroups);
    // Member groups are pushed in reverse so that the first one listed is popped and searched
    // first.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      int next = GroupIdxByGid(*it);
      if (next >= 0 && seen.insert(next).second) todo.push_back(next);
    }
  }
  return false;
}

// Walks from each group that lists the user directly, in file order. It names the group, then
// climbs depth first through the groups holding it. found, keyed by Gid, names each group once
// across all starts. For u2: Staff, its parent All, All's parent Masters; then LoopB and its
// parent LoopA, whose parent LoopB is already found.
std::vector<std::string> LoadedJson::UserGroups(std::string_view email) const {
  std::vector<std::string> names;
  const JsonUser* u = UserByEmail(email);
  if (!u) return names;
  std::unordered_set<std::string> found;
  // A group found is recorded and named, then the groups holding it are added depth
  // first: a stack of parent lists with the position reached in each.
  struct Level {
    std::vector<size_t> parents;
    size_t next = 0;
  };
  auto add = [&](size_t gi, std::vector<Level>& stack) {
    const JsonGroup& g = Groups(*this)[gi];
    if (!found.insert(g.Gid).second) return;
    names.push_back(g.Name);
    stack.push_back({ParentsOf(g.Gid), 0});
  };
  for (size_t gi : GroupsOfUser(u->Uid)) {
    std::vector<Level> stack;
    add(gi, stack);
    while (!stack.empty()) {
      // add may push onto stack and move its storage, so top must not be used after the call to
      // add below.
      Level& top = stack.back();
      if (top.next == top.parents.size()) {
        stack.pop_back();
        continue;
      }
      // p is read and next advanced before add runs, because add can invalidate top.
      size_t p = top.parents[top.next++];
      add(p, stack);
    }
  }
  return names;
}

// Gathers addresses from three sources: a redirect with this address, a group with this address,
// and a user with this alternate. Each distinct string is kept once, in the order first met.
std::vector<std::string> LoadedJson::ExpandAlias(std::string_view alias) const {
  std::vector<std::string> out;
  // Views into the database, which outlives this call.
  std::unordered_set<std::string_view> have;
  auto put = [&](std::string_view a) {
    if (have.insert(a).second) out.emplace_back(a);
  };
  // Shared by every expand call, so a group reached both through a redirect and directly is walked
  // once, and a member loop such as g4 and g5 ends.
  std::unordered_set<const JsonGroup*> expanded;
  auto expand = [&](const JsonGroup* start) {
    // A null start is allowed, so a missed GroupByEmail needs no check at the call site.
    if (!start || !expanded.insert(start).second) return;
    std::vector<const JsonGroup*> todo{start};
    while (!todo.empty()) {
      const JsonGroup* g = todo.back();
      todo.pop_back();
      for (const auto& uid : Items(g->MemberUsers)) {
        const JsonUser* u = UserByUid(uid);
        if (!u) continue;
        // Member addresses are trimmed, and blank ones such as "  " are dropped.
        std::string_view e = helpers::utf8::TrimSpace(u->Email);
        if (!e.empty()) put(e);
      }
      const auto& members = Items(g->MemberGroups);
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        const JsonGroup* m = GroupByGid(*it);
        if (m && expanded.insert(m).second) todo.push_back(m);
      }
    }
  };
  if (const JsonRedirect* r = RedirectByEmail(alias)) {
    for (const auto& d : Items(r->Destinations)) {
      if (const JsonGroup* g = GroupByEmail(d))
        expand(g);
      else
        put(d);
    }
  }
  // This runs even after a redirect matched, so an address that is both a redirect and a group
  // contributes from both.
  expand(GroupByEmail(alias));
  // The stored primary address is added as it is, without trimming.
  if (const JsonUser* u = UserByAlternate(alias)) put(u->Email);
  return out;
}

}  // namespace plugins::modules::userdb::jsonfile::udb
