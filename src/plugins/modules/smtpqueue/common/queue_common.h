// What the two queue stores share: entry ids, the console's search pattern, the bytes
// of a queued copy, the argument checks of the named actions, the check block, and the
// console's page and bulk loops over entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/values.h"

namespace plugins::modules::smtpqueue::common {

// "invalid argument": an action argument that is missing or of another kind.
extern const commerr::Error ErrInvalidArgument;
// "add failed": a copy that could not be queued (the cause went to the debug log).
// Returned untraced, as callers see it.
extern const commerr::Error ErrAddFailed;
// "global plugin parameter not set": a check without one of the form's fields.
extern const commerr::Error ErrGlobalParamNotSet;

// Entries a console page shows, and the step of the page loops.
inline constexpr uint64_t kPageSize = 50;
// Delivery marks answer duplicates for this long.
inline constexpr int64_t kMarkTtlSec = 604800;

// The settings root of a queue store: "plugins|3|<name>".
std::string SettingsRoot(std::string_view plugin_name);

// 32 lower-case hex digits of a fresh random (version 4) UUID, high nibble first.
std::string NewHexId();
// Whether name has the shape NewHexId makes (any 32 lower-case hex digits).
bool IsHexId(std::string_view name);

// The console's search text as one like/ilike pattern: the words (split at runs of
// white space) joined by "%", with "%" before and after. "%" and "_" typed by the user
// keep their pattern meaning; a blank text gives "%%".
std::string SearchPattern(std::string_view text);

// What one add stores: the message and, per copy, its recipient and header bytes. The
// copies of one add are queued together: all of them or none.
struct AddArgs {
  std::shared_ptr<osteltypes::QueueMessage> message;
  std::vector<osteltypes::QueueCopy> copies;
};
// The arguments of "add_message_for_rcpt" ("rcpt", "header", "message": one copy).
// ErrInvalidArgument (traced) when one is missing, of another kind, or the message has
// no reader-writer.
commerr::Result<AddArgs> TakeAddArgs(const osteltypes::DoArgs& args);
// The arguments of "add_message_for_rcpts" ("copies", a list of QueueCopy references, and
// "message"); ErrInvalidArgument (traced) as above, and for a null copy.
commerr::Result<AddArgs> TakeAddAllArgs(const osteltypes::DoArgs& args);

// What comes before the message in a queued copy: the header bytes, then, when the client
// is listed, one "X-Blacklisted-At: a, b" line ended by CRLF.
std::string CopyPrefix(const std::string& header, const std::vector<std::string>& listed_at);

// A text argument that must be there ("check" fields); nullptr when absent or not text.
const std::string* TextArg(const osteltypes::DoArgs& args, const std::string& key);
// An Integer or Id argument ("id" of the moderation actions); ErrInvalidArgument otherwise.
commerr::Result<int64_t> IdArg(const osteltypes::DoArgs& args, const std::string& key);

// A decimal integer as a form posts it; anything else is an error.
commerr::Result<int64_t> ParseDecimal(const std::string& text);

// The moderation id: now in nanoseconds since the epoch.
int64_t ModerationId();

// "get_check_block": one table row whose button posts the form with the action
// "smtp_queue_check".
osteltypes::ElementList CheckBlock();

// The console's page and bulk loops, over one store's operations.
struct EntryOps {
  std::function<commerr::Result<std::vector<osteltypes::QueueItem>>(
      const std::string& search, uint64_t offset, uint64_t limit)>
      search_chunk;
  std::function<commerr::Error(const std::string& qid)> clear_item;
  std::function<commerr::Error(const std::string& qid)> retry_item;
};
// Clears every entry of page n (from 1) of the search; the first failure ends it.
commerr::Error ClearPage(const EntryOps& ops, const std::string& search, uint64_t page);
// Retries the waiting entries of page n; the first failure ends it.
commerr::Error RetryPage(const EntryOps& ops, const std::string& search, uint64_t page);
// ceil(count / 50) turns: clearing always takes page 1 again (cleared entries leave the
// match), retrying walks pages 1, 2, ... A failed turn ends the loop; no error either way.
void ClearAllMatches(const ctx::Context& c, const EntryOps& ops, const std::string& search,
                     uint64_t count);
void RetryAllMatches(const ctx::Context& c, const EntryOps& ops, const std::string& search,
                     uint64_t count);

}  // namespace plugins::modules::smtpqueue::common
