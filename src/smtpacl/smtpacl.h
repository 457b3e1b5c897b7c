// The SMTP access lists: white and black lists of client addresses (addresses or CIDR
// blocks) and of sender patterns, each one string list of the settings database. Nothing
// is kept in memory; every call reads the lists anew.
#pragma once

#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace smtpacl {

// One page of a list, sorted, and how many entries matched the search.
struct Page {
  std::vector<std::string> entries;
  int64_t count = 0;
};

// Moving an entry takes it off the opposite list first. Empty entries are ignored.
commerr::Error WhitelistIP(const ctx::Context& c, const std::string& ip);
commerr::Error BlacklistIP(const ctx::Context& c, const std::string& ip);
commerr::Error WhitelistSender(const ctx::Context& c, const std::string& pattern);
commerr::Error BlacklistSender(const ctx::Context& c, const std::string& pattern);

// Removes the entry when it is not empty, otherwise every entry of the page that
// (search, page, size) describe; page 0 is every entry matching the search.
commerr::Error UnWhitelistIP(const ctx::Context& c, const std::string& ip,
                             const std::string& search, int64_t page, int64_t size);
commerr::Error UnBlacklistIP(const ctx::Context& c, const std::string& ip,
                             const std::string& search, int64_t page, int64_t size);
commerr::Error UnWhitelistSender(const ctx::Context& c, const std::string& pattern,
                                 const std::string& search, int64_t page, int64_t size);
commerr::Error UnBlacklistSender(const ctx::Context& c, const std::string& pattern,
                                 const std::string& search, int64_t page, int64_t size);

commerr::Result<Page> WhitelistedIPs(const ctx::Context& c, const std::string& search,
                                     int64_t page, int64_t size);
commerr::Result<Page> BlacklistedIPs(const ctx::Context& c, const std::string& search,
                                     int64_t page, int64_t size);
commerr::Result<Page> WhitelistedSenders(const ctx::Context& c, const std::string& search,
                                         int64_t page, int64_t size);
commerr::Result<Page> BlacklistedSenders(const ctx::Context& c, const std::string& search,
                                         int64_t page, int64_t size);

// The tests never fail: a store failure goes to the debug log and reads as not listed.
bool IsIPWhitelisted(const ctx::Context& c, const std::string& ip);
bool IsIPBlacklisted(const ctx::Context& c, const std::string& ip);
bool IsSenderWhitelisted(const ctx::Context& c, const std::string& sender);
bool IsSenderBlacklisted(const ctx::Context& c, const std::string& sender);

// The page of a sorted list: entries containing search (both lowered), page n of size s.
// A page or size below 1 (page 0 aside) gives an empty page.
Page PageOf(std::vector<std::string> list, const std::string& search, int64_t page, int64_t size);

}  // namespace smtpacl
