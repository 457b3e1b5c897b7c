/*
 * Decides whether a client IP address falls inside any entry of an address list read from the
 * settings database. IPinCIDRlist fetches the list and hands it to IPinCIDRentries. That function
 * turns a bare address into a full-length block, parses each block with ParseBlock and tests it
 * with Contains over the raw bytes inet_pton gives. Entries or an address that do not parse are
 * logged and skipped, never reported as errors.
 */
#include "util/cidr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <optional>

#include "libs/journal/journal.h"
#include "util/settingsdb.h"

namespace util {
namespace {

struct Ip {
  int bits = 0;  // 32 or 128
  std::array<unsigned char, 16> b{};
};

std::optional<Ip> ParseIp(std::string_view text) {
  // Empty, over-long or NUL-holding text is refused before inet_pton, which reads c_str only up to
  // its first NUL.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.bits = 32;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

struct Block {
  Ip base;
  int prefix = 0;
};

std::optional<Block> ParseBlock(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = ParseIp(text.substr(0, slash));
  if (!base) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char ch : len) {
    if (ch < '0' || ch > '9') return std::nullopt;
    prefix = prefix * 10 + (ch - '0');
  }
  // A length with a leading zero such as "08" is refused. "0" alone is kept, and it matches every
  // address of its family.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  if (prefix > base->bits) return std::nullopt;
  return Block{*base, prefix};
}

bool Contains(const Block& blk, const Ip& ip) {
  if (blk.base.bits != ip.bits) return false;
  int full = blk.prefix / 8, rest = blk.prefix % 8;
  for (int i = 0; i < full; ++i)
    if (blk.base.b[i] != ip.b[i]) return false;
  if (rest) {
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((blk.base.b[full] & mask) != (ip.b[full] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IPinCIDRentries(const ctx::Context& c, const std::vector<std::string>& entries,
                     const std::string& ip) {
  for (const std::string& entry : entries) {
    std::string block = entry;
    if (entry.find('/') == std::string::npos) {
      auto single = ParseIp(entry);
      if (!single) {
        journal::Debug(c, fmt::format("invalid IP address in list: {}", entry));
        continue;
      }
      block += single->bits == 32 ? "/32" : "/128";
    }
    auto blk = ParseBlock(block);
    if (!blk) {
      journal::Debug(c, fmt::format("invalid CIDR block in list: {}", entry));
      continue;
    }
    auto addr = ParseIp(ip);
    if (!addr) {
      journal::Debug(c, fmt::format("invalid IP address: {}", ip));
      continue;
    }
    if (Contains(*blk, *addr)) return true;
  }
  return false;
}

commerr::Result<bool> IPinCIDRlist(const ctx::Context& c, const std::string& key,
                                   const std::string& ip) {
  auto db = SettingsDb(c);
  if (!db) return commerr::Err(db.error());
  auto entries = (*db)->GetStringList(c, key);
  if (!entries) return commerr::Err(entries.error());
  return IPinCIDRentries(c, *entries, ip);
}

}  // namespace util
