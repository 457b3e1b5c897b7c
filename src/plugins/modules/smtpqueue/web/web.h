// The console pages of the queue stores: a main page, the queue's counts with three
// actions on the whole queue, and the list of entries, 50 to a page, with an address
// filter, actions on one entry and actions on the entries the filter finds. Both stores
// show the same pages; each hands its own operations in as a QueueOps for the request.
//
// Every form posts the console action "smtp_queue_ctl" to "/ctl" with the page action in
// "sub_action" and the plugin in "PluginName"; the console hands it back to the plugin's
// Web, which calls Web below. A page never fails: a failure is traced to the debug log
// and shown as the server error page.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"

namespace plaztk::tk {
struct Result;
}

namespace plugins::modules::smtpqueue::web {

using Params = osteltypes::FormValues;

struct Counts {
  int64_t all = 0;
  int64_t fresh = 0;    // never tried
  int64_t waiting = 0;  // failed at least once, waiting for a retry
};

// One store's queue operations as the pages use them, bound to the store's handle for
// the length of one request.
class QueueOps {
 public:
  virtual ~QueueOps() = default;
  virtual commerr::Result<Counts> queueStatus(const ctx::Context& c) = 0;
  virtual commerr::Result<uint64_t> itemsCount(const ctx::Context& c) = 0;
  virtual commerr::Result<uint64_t> searchItemsCount(const ctx::Context& c,
                                                     const std::string& search) = 0;
  virtual commerr::Result<std::vector<osteltypes::QueueItem>> getItemsChunk(const ctx::Context& c,
                                                                            uint64_t offset,
                                                                            uint64_t limit) = 0;
  virtual commerr::Result<std::vector<osteltypes::QueueItem>> getSearchItemsChunk(
      const ctx::Context& c, const std::string& search, uint64_t offset, uint64_t limit) = 0;
  virtual commerr::Error retryAll(const ctx::Context& c) = 0;
  virtual commerr::Error retryItem(const ctx::Context& c, const std::string& qid) = 0;
  // all: every entry; otherwise the waiting ones.
  virtual commerr::Error clearQueue(const ctx::Context& c, bool all) = 0;
  virtual commerr::Error clearItem(const ctx::Context& c, const std::string& qid) = 0;
  // Page n (from 1) of the search, 50 entries.
  virtual commerr::Error retryPageSearchItems(const ctx::Context& c, const std::string& search,
                                              uint64_t page) = 0;
  virtual commerr::Error clearPageSearchItems(const ctx::Context& c, const std::string& search,
                                              uint64_t page) = 0;
  // Every entry of the count taken before; a failing round ends the work unreported.
  virtual void retryAllSearchItems(const ctx::Context& c, const std::string& search,
                                   uint64_t count) = 0;
  virtual void clearAllSearchItems(const ctx::Context& c, const std::string& search,
                                   uint64_t count) = 0;
};

using PageFunc =
    std::function<plaztk::tk::Result(const ctx::Context& c, QueueOps& ops, const Params& p)>;

// The twelve page actions.
const std::unordered_map<std::string_view, PageFunc>& WebActions();

// The page of action as a plaztk::tk::Result; osteltypes::ErrDoActionNotFound for an action
// the table does not have.
commerr::Result<std::any> Web(const ctx::Context& c, QueueOps& ops, const std::string& action,
                              const Params& params);

// A Unix time in the server's time zone, "05.03.2024 14:07:09"; a time the calendar cannot
// hold is shown as its number.
std::string ShowTime(int64_t unix_seconds);
// The "Будет обработано" cell: the last try plus the schedule's wait for the entry's retry
// count (the last wait past the schedule's end), or "Немедленно" for an entry that is due
// at once: a new one, one retried from the console, or any while the schedule is empty
// (there is no wait to add).
std::string NextTry(const osteltypes::QueueItem& q, const std::vector<int64_t>& schedule);

}  // namespace plugins::modules::smtpqueue::web
