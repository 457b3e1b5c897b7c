// The console's operations on the PostgreSQL queue: counts, pages of entries with and
// without a search text, retrying and clearing. Clearing and retrying are single
// transactions, so other nodes see all or none of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/modules/smtpqueue/pgsql/store.h"
#include "plugins/modules/smtpqueue/web/web.h"

namespace plugins::modules::smtpqueue::pgsql {

struct QueueCounts {
  int64_t all = -1;
  int64_t fresh = -1;
  int64_t waiting = -1;
};

// On failure all three counts are -1.
std::pair<QueueCounts, Error> queueStatus(const Context& c, Pool& pool);
Result<uint64_t> itemsCount(const Context& c, Pool& pool);
Result<std::vector<osteltypes::QueueItem>> getItemsChunk(const Context& c, Pool& pool,
                                                         uint64_t offset, uint64_t limit);
Result<uint64_t> searchItemsCount(const Context& c, Pool& pool, const std::string& search);
Result<std::vector<osteltypes::QueueItem>> getSearchItemsChunk(const Context& c, Pool& pool,
                                                               const std::string& search,
                                                               uint64_t offset, uint64_t limit);
Error retryAll(const Context& c, Pool& pool);
Error retryItem(const Context& c, Pool& pool, const std::string& qid);
Error clearQueue(const Context& c, Pool& pool, bool all);
Error clearItem(const Context& c, Pool& pool, const std::string& qid);
Error clearPageSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t page);
Error retryPageSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t page);
void clearAllSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t count);
void retryAllSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t count);

// The operations above on pool as the console pages take them.
std::unique_ptr<web::QueueOps> PageOps(std::shared_ptr<Pool> pool);

}  // namespace plugins::modules::smtpqueue::pgsql
