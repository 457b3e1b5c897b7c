// The PostgreSQL queue store: entry rows with their message bytes, delivery marks and
// moderation records in one database shared by several nodes. Nodes take due entries
// without overlap: a taking locks the rows it reads (others skip them) and marks them
// taken, and a taken entry is handed to no node again for the taking period.
//
// Every function runs on the given pool under the caller's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/records.h"
#include "libs/pgsql/pool.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using Pool = ::pgsql::Pool;

inline constexpr const char* kPluginName = "pgsqlSmtpQueue";
// The taking period when QueueJobTtlMinutes is 0, as the queue tick reads it.
inline constexpr int64_t kDefaultTakingMinutes = 15;
// Rows deleted per statement when the whole queue is cleared.
inline constexpr int kClearBatch = 1000;

// "plugins|3|pgsqlSmtpQueue"
const std::string& Root();

// Applies the embedded migrations on a connection of its own made from conninfo; the
// runner's lock keeps nodes that start together from applying a version twice.
Error Migrate(const Context& c, const std::string& conninfo);

// The taking: the due entries not taken by any node within the taking period, oldest
// first, at most MaxQueueItems, marked as taken by this call, each telling whether no
// taking had marked it before (QueueItem::NeverHeld). Expired marks are dropped with it.
Result<std::vector<osteltypes::QueueItem>> getQueueItems(const Context& c, Pool& pool);
// The entry's stored copy as an in-memory reader-writer; nullptr without a row.
Result<std::shared_ptr<osteltypes::MessageReaderWriter>> getQueueItemRW(const Context& c,
                                                                        Pool& pool,
                                                                        const std::string& qid);
Error deleteQueueItem(const Context& c, Pool& pool, const std::string& qid);
Error updateQueueRetry(const Context& c, Pool& pool, const std::string& node_id,
                       const std::string& qid, int64_t retry_count, int64_t last_try);
Result<bool> checkDup(const Context& c, Pool& pool, const std::string& message_id,
                      const std::string& rcpt);
Error insertMidRcptMap(const Context& c, Pool& pool, const std::string& message_id,
                       const std::string& rcpt);
Error deleteExpiredMidRcptMaps(const Context& c, Pool& pool);
// The delivered copy's mark written (an expired one renewed) and its entry deleted, in one
// round trip and one commit.
Error markAndDelete(const Context& c, Pool& pool, const std::string& message_id,
                    const std::string& rcpt, const std::string& qid, bool wait_for_disk = true);

// "add_message_for_rcpt(s)": the entry row and the payload of every copy in one
// transaction, so that either every recipient's copy is queued or none is.
Error AddCopies(const Context& c, Pool& pool, const common::AddArgs& a);

Result<int64_t> AddModerated(const Context& c, Pool& pool, const std::string& sender);
Result<std::string> GetModerated(const Context& c, Pool& pool, int64_t id);
Error DeleteModerated(const Context& c, Pool& pool, int64_t id);

}  // namespace plugins::modules::smtpqueue::pgsql
