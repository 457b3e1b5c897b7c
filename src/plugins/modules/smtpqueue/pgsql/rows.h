// Reading entry rows and running one statement on a pooled connection.
#pragma once

#include <string_view>

#include "libs/commerr/error.h"
#include "libs/osteltypes/records.h"
#include "libs/pgsql/pool.h"

namespace plugins::modules::smtpqueue::pgsql {

// The ten columns that fill a QueueItem, in its field order.
inline constexpr const char* kItemColumns =
    "id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,rcpt_email";
inline constexpr int kItemColumnCount = 10;

// Row i of r, read from the ten columns; a NULL or malformed value is an error.
commerr::Result<osteltypes::QueueItem> ReadItem(const ::pgsql::Result& r, int i);
commerr::Result<std::vector<osteltypes::QueueItem>> ReadItems(const ::pgsql::Result& r);

// One statement on a connection of the pool.
commerr::Result<::pgsql::Result> ExecOn(const ctx::Context& c, ::pgsql::Pool& pool,
                                        std::string_view sql, const ::pgsql::Params& params = {});

}  // namespace plugins::modules::smtpqueue::pgsql
