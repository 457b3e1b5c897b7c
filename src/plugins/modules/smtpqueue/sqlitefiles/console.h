// The console's operations on the SQLite queue: counts, pages of entries with and
// without a search text, retrying and clearing. Each call opens a connection of its own
// and closes it at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "plugins/modules/smtpqueue/web/web.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

struct QueueCounts {
  int64_t all = -1;
  int64_t fresh = -1;    // not tried yet
  int64_t waiting = -1;  // failed at least once
};

// On failure all three counts are -1.
std::pair<QueueCounts, commerr::Error> queueStatus(const ctx::Context& c);
commerr::Result<uint64_t> itemsCount(const ctx::Context& c);
commerr::Result<std::vector<osteltypes::QueueItem>> getItemsChunk(const ctx::Context& c,
                                                                  uint64_t offset, uint64_t limit);
commerr::Result<uint64_t> searchItemsCount(const ctx::Context& c, const std::string& search);
commerr::Result<std::vector<osteltypes::QueueItem>> getSearchItemsChunk(const ctx::Context& c,
                                                                        const std::string& search,
                                                                        uint64_t offset,
                                                                        uint64_t limit);
// Every waiting entry one step back in the retry schedule, due at once.
commerr::Error retryAll(const ctx::Context& c);
commerr::Error retryItem(const ctx::Context& c, const std::string& qid);
// all: every entry; otherwise the waiting ones. Rows first, then their spool files.
commerr::Error clearQueue(const ctx::Context& c, bool all);
commerr::Error clearItem(const ctx::Context& c, const std::string& qid);
commerr::Error clearPageSearchItems(const ctx::Context& c, const std::string& search,
                                    uint64_t page);
commerr::Error retryPageSearchItems(const ctx::Context& c, const std::string& search,
                                    uint64_t page);
void clearAllSearchItems(const ctx::Context& c, const std::string& search, uint64_t count);
void retryAllSearchItems(const ctx::Context& c, const std::string& search, uint64_t count);

// The operations above as the console pages take them.
std::unique_ptr<web::QueueOps> PageOps();

}  // namespace plugins::modules::smtpqueue::sqlitefiles
