/*
 * Keeps the SMTP white and black lists of client addresses and sender patterns, each stored as a
 * string list in the settings database. Every public call maps a list kind to its settings key and
 * opens the database anew. Adding an entry first takes it off the opposite list and then appends
 * it unless it is already present. Removal and listing go through PageOf, which sorts, filters and
 * pages a fresh read of the list. The membership tests hand matching to the CIDR and
 * sender-pattern helpers and turn any failure into "not listed".
 */
#include "smtpacl/smtpacl.h"

#include <algorithm>
#include <map>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "util/cidr.h"
#include "util/sender_pattern.h"
#include "util/settingsdb.h"

namespace smtpacl {
namespace {

// Only "white" and "black" are keys here, and every caller passes one of these literals, so at()
// always finds them.
const std::map<std::string, std::string> ipList = {{"white", "smtp_whitelist|ip"},
                                                   {"black", "smtp_blacklist|ip"}};
const std::map<std::string, std::string> senderList = {{"white", "smtp_whitelist|sender"},
                                                       {"black", "smtp_blacklist|sender"}};

// An empty entry, or one already in the list, returns no error and writes nothing, so blacklisting
// the same address twice leaves one copy.
commerr::Error addTo(const ctx::Context& c, const std::string& key, const std::string& entry) {
  if (entry.empty()) return {};
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Trace(db.error());
  if ((*db)->StrListContains(c, key, entry)) return {};
  if (auto err = (*db)->StrListAppend(c, key, entry)) return commerr::Trace(err);
  return {};
}

// Reads the whole list and hands it to PageOf. A failure to open the database or to read the list
// is returned as the error.
commerr::Result<Page> listed(const ctx::Context& c, const std::string& key,
                             const std::string& search, int64_t page, int64_t size) {
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  auto list = (*db)->GetStringList(c, key);
  if (!list) return commerr::Err(list.error());
  return PageOf(std::move(*list), search, page, size);
}

commerr::Error unList(const ctx::Context& c, const std::string& key, const std::string& entry,
                      const std::string& search, int64_t page, int64_t size) {
  auto db = util::SettingsDb(c);
  if (!db) return commerr::Trace(db.error());
  if (!entry.empty()) {
    if (!(*db)->StrListContains(c, key, entry)) return {};
    if (auto err = (*db)->StrListExclude(c, key, entry)) return commerr::Trace(err);
    return {};
  }
  auto p = listed(c, key, search, page, size);
  if (!p) return commerr::Trace(p.error());
  // The first failing exclusion stops the loop, and the entries removed before it stay removed.
  for (const std::string& e : p->entries)
    if (auto err = (*db)->StrListExclude(c, key, e)) return commerr::Trace(err);
  return {};
}

// The address is taken off the opposite list before it is added. Add and remove through these
// calls therefore keep it on at most one list. The page arguments are unused because the entry is
// not empty.
commerr::Error listIP(const ctx::Context& c, const std::string& ip, const std::string& kind,
                      const std::string& other) {
  if (ip.empty()) return {};
  if (auto err = unList(c, ipList.at(other), ip, "", 0, 0)) return commerr::Trace(err);
  return addTo(c, ipList.at(kind), ip);
}

commerr::Error listSender(const ctx::Context& c, const std::string& pattern,
                          const std::string& kind, const std::string& other) {
  // Patterns are lowered before storing, so "*@Example.ORG" and "*@EXAMPLE.org" become the same
  // entry.
  std::string p = helpers::utf8::AsciiLower(pattern);
  if (p.empty()) return {};
  if (auto err = unList(c, senderList.at(other), p, "", 0, 0)) return commerr::Trace(err);
  return addTo(c, senderList.at(kind), p);
}

// A lookup error is written to the debug log and counts as not listed, so callers always get a
// plain answer.
bool isListedIP(const ctx::Context& c, const std::string& kind, const std::string& ip) {
  auto r = util::IPinCIDRlist(c, ipList.at(kind), ip);
  if (!r) {
    journal::Debug(c, r.error());
    return false;
  }
  return *r;
}

bool isListedSender(const ctx::Context& c, const std::string& kind, const std::string& sender) {
  auto r = util::SenderMatchPattern(c, senderList.at(kind), sender);
  if (!r) {
    journal::Debug(c, r.error());
    return false;
  }
  return *r;
}

}  // namespace

// count is the number of entries left after the search filter and before paging. For example, 25
// entries with page 2 and size 20 give start 20 and end min(25, 40) = 25, so 5 entries.
Page PageOf(std::vector<std::string> list, const std::string& search, int64_t page, int64_t size) {
  std::sort(list.begin(), list.end());
  if (!search.empty()) {
    std::string s = helpers::utf8::AsciiLower(search);
    std::erase_if(list, [&](const std::string& e) {
      return helpers::utf8::AsciiLower(e).find(s) == std::string::npos;
    });
  }
  Page out;
  out.count = static_cast<int64_t>(list.size());
  // Page 0 returns every match and ignores size.
  if (page == 0) {
    out.entries = std::move(list);
    return out;
  }
  if (page < 1 || size < 1) return out;
  // Division keeps (page - 1) * size from overflowing for absurd page numbers.
  if (page - 1 > out.count / size) return out;
  // After the division check, (page - 1) * size is at most count, so the product stays in range.
  // start == count is caught next.
  int64_t start = (page - 1) * size;
  if (start >= out.count) return out;
  int64_t end = std::min(out.count, start + size);
  out.entries.assign(list.begin() + start, list.begin() + end);
  return out;
}

// Each public list call names its own list and the one the entry must leave.
commerr::Error WhitelistIP(const ctx::Context& c, const std::string& ip) {
  return listIP(c, ip, "white", "black");
}
commerr::Error BlacklistIP(const ctx::Context& c, const std::string& ip) {
  return listIP(c, ip, "black", "white");
}
commerr::Error WhitelistSender(const ctx::Context& c, const std::string& pattern) {
  return listSender(c, pattern, "white", "black");
}
commerr::Error BlacklistSender(const ctx::Context& c, const std::string& pattern) {
  return listSender(c, pattern, "black", "white");
}

commerr::Error UnWhitelistIP(const ctx::Context& c, const std::string& ip,
                             const std::string& search, int64_t page, int64_t size) {
  return unList(c, ipList.at("white"), ip, search, page, size);
}
commerr::Error UnBlacklistIP(const ctx::Context& c, const std::string& ip,
                             const std::string& search, int64_t page, int64_t size) {
  return unList(c, ipList.at("black"), ip, search, page, size);
}
commerr::Error UnWhitelistSender(const ctx::Context& c, const std::string& pattern,
                                 const std::string& search, int64_t page, int64_t size) {
  // The pattern is lowered as it was on adding, so any case form removes the stored entry. IP
  // removal uses the text unchanged.
  return unList(c, senderList.at("white"), helpers::utf8::AsciiLower(pattern), search, page, size);
}
commerr::Error UnBlacklistSender(const ctx::Context& c, const std::string& pattern,
                                 const std::string& search, int64_t page, int64_t size) {
  return unList(c, senderList.at("black"), helpers::utf8::AsciiLower(pattern), search, page, size);
}

commerr::Result<Page> WhitelistedIPs(const ctx::Context& c, const std::string& search, int64_t page,
                                     int64_t size) {
  return listed(c, ipList.at("white"), search, page, size);
}
commerr::Result<Page> BlacklistedIPs(const ctx::Context& c, const std::string& search, int64_t page,
                                     int64_t size) {
  return listed(c, ipList.at("black"), search, page, size);
}
commerr::Result<Page> WhitelistedSenders(const ctx::Context& c, const std::string& search,
                                         int64_t page, int64_t size) {
  return listed(c, senderList.at("white"), search, page, size);
}
commerr::Result<Page> BlacklistedSenders(const ctx::Context& c, const std::string& search,
                                         int64_t page, int64_t size) {
  return listed(c, senderList.at("black"), search, page, size);
}

bool IsIPWhitelisted(const ctx::Context& c, const std::string& ip) {
  return isListedIP(c, "white", ip);
}
bool IsIPBlacklisted(const ctx::Context& c, const std::string& ip) {
  return isListedIP(c, "black", ip);
}
bool IsSenderWhitelisted(const ctx::Context& c, const std::string& sender) {
  return isListedSender(c, "white", sender);
}
bool IsSenderBlacklisted(const ctx::Context& c, const std::string& sender) {
  return isListedSender(c, "black", sender);
}

}  // namespace smtpacl
