/*
 * Helpers shared by the queue stores: entry ids, the console's search pattern, the bytes that
 * precede a queued copy, argument checks for the named actions, the check row, and the page and
 * bulk loops over entries. The loops know nothing of storage; they call through the three
 * functions of an EntryOps that each store fills in. Action handlers call the Take*Args, TextArg
 * and IdArg helpers before touching a database.
 */
#include "plugins/modules/smtpqueue/common/queue_common.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <charconv>
#include <chrono>

#include "libs/journal/journal.h"
#include "libs/plaztk/elements/elements.h"

namespace plugins::modules::smtpqueue::common {

namespace el = plaztk::elements;
using commerr::Err;

const commerr::Error ErrInvalidArgument = commerr::New("invalid argument");
const commerr::Error ErrAddFailed = commerr::New("add failed");
const commerr::Error ErrGlobalParamNotSet = commerr::New("global plugin parameter not set");

std::string SettingsRoot(std::string_view plugin_name) {
  // The queue type is formatted as its integer value, so the root reads "plugins|<type
  // number>|<name>".
  return fmt::format("plugins|{}|{}", int{osteltypes::kSmtpQueue}, plugin_name);
}

std::string NewHexId() {
  // libuuid reads the kernel's random source and falls back to its own generator.
  uuid_t u;
  // The 16 random bytes become 32 hex characters, two per byte.
  uuid_generate_random(u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Each byte is unsigned, so both nibbles fall in 0..15 and index kHex safely; byte 0xa7 gives
    // "a7".
    out[2 * i] = kHex[u[i] >> 4];
    out[2 * i + 1] = kHex[u[i] & 0xf];
  }
  return out;
}

bool IsHexId(std::string_view name) {
  // Upper-case digits are rejected as well, because NewHexId only produces lower case.
  if (name.size() != 32) return false;
  for (char ch : name)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

std::string SearchPattern(std::string_view text) {
  auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  std::string joined;
  size_t i = 0;
  // Each pass skips blanks and then takes one word. Example: "  foo \t bar " gives "foo%bar",
  // returned as "%foo%bar%".
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Only trailing blanks were left, so there is no word to append; an all-blank text leaves
    // joined empty and returns "%%".
    if (i == start) break;
    if (!joined.empty()) joined += '%';
    joined.append(text.substr(start, i - start));
  }
  return "%" + joined + "%";
}

namespace {

// The "message" argument: a QueueMessage reference with a reader-writer.
commerr::Result<std::shared_ptr<osteltypes::QueueMessage>> MessageArg(
    const osteltypes::DoArgs& args) {
  auto it = args.find("message");
  if (it == args.end()) return Err(ErrInvalidArgument);
  auto* m = std::any_cast<osteltypes::Record<osteltypes::QueueMessage>>(&it->second);
  // A missing record, a record holding null, or a message without a reader-writer are all the same
  // invalid-argument error.
  if (!m || !*m || !(*m)->ReaderWriter) return Err(ErrInvalidArgument);
  return *m;
}

}  // namespace

commerr::Result<AddArgs> TakeAddArgs(const osteltypes::DoArgs& args) {
  auto rcpt = args.find("rcpt");
  auto header = args.find("header");
  if (rcpt == args.end() || header == args.end()) return Err(ErrInvalidArgument);
  auto* r = std::any_cast<osteltypes::Text>(&rcpt->second);
  auto* h = std::any_cast<osteltypes::Bytes>(&header->second);
  if (!r || !h) return Err(ErrInvalidArgument);
  auto m = MessageArg(args);
  if (!m) return Err(m.error());
  // Exactly one copy is built, from the recipient text and the header's bytes.
  return AddArgs{*m, {{*r, h->v}}};
}

commerr::Result<AddArgs> TakeAddAllArgs(const osteltypes::DoArgs& args) {
  auto copies = args.find("copies");
  if (copies == args.end()) return Err(ErrInvalidArgument);
  auto* list = std::any_cast<osteltypes::RecordList<osteltypes::QueueCopy>>(&copies->second);
  if (!list) return Err(ErrInvalidArgument);
  auto m = MessageArg(args);
  if (!m) return Err(m.error());
  AddArgs out{*m, {}};
  // One null entry rejects the whole list. An empty list is accepted and yields an add with no
  // copies.
  for (const auto& copy : *list) {
    if (!copy) return Err(ErrInvalidArgument);
    out.copies.push_back(*copy);
  }
  return out;
}

std::string CopyPrefix(const std::string& header, const std::vector<std::string>& listed_at) {
  if (listed_at.empty()) return header;
  // With listed_at {"a", "b"} the result is header + "X-Blacklisted-At: a, b\r\n".
  return fmt::format("{}X-Blacklisted-At: {}\r\n", header, fmt::join(listed_at, ", "));
}

const std::string* TextArg(const osteltypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
}

commerr::Result<int64_t> IdArg(const osteltypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) return Err(ErrInvalidArgument);
  // An Integer is tried first, then an Id, whose value is taken from v.
  if (auto* i = std::any_cast<osteltypes::Integer>(&it->second)) return *i;
  if (auto* id = std::any_cast<osteltypes::Id>(&it->second)) return id->v;
  return Err(ErrInvalidArgument);
}

commerr::Result<int64_t> ParseDecimal(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed. "42" gives 42, while "42a", " 42" and "+42" fail; a value
  // outside int64_t fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Err(commerr::New(fmt::format("strconv.ParseInt: parsing {:?}: invalid syntax", text)));
  return v;
}

int64_t ModerationId() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

osteltypes::ElementList CheckBlock() {
  // Fixed text: no data ever goes into the script.
  static constexpr const char* kScript =
      "(function(b){var f=document.getElementById('form');"
      "f.querySelectorAll('[name=action]').forEach(function(a){a.remove();});"
      "var i=document.createElement('input');i.type='hidden';i.name='action';"
      "i.value='smtp_queue_check';f.appendChild(i);f.submit();})(this);";
  // The script removes any existing "action" inputs before appending its own, so the form posts a
  // single action.
  return {el::Tr(
      el::Td(el::Text("")),
      el::Td(el::TextButton({{"class", "btn btn-outline-success btn-block"}, {"onclick", kScript}},
                            "Проверить доступность")))};
}

commerr::Error ClearPage(const EntryOps& ops, const std::string& search, uint64_t page) {
  // Pages count from 1: page 3 reads offset 100, limit 50. Entries cleared before a failure stay
  // cleared.
  auto items = ops.search_chunk(search, (page - 1) * kPageSize, kPageSize);
  if (!items) return commerr::Trace(items.error());
  for (const auto& it : *items)
    if (auto e = ops.clear_item(it.QId)) return commerr::Trace(e);
  return {};
}

commerr::Error RetryPage(const EntryOps& ops, const std::string& search, uint64_t page) {
  auto items = ops.search_chunk(search, (page - 1) * kPageSize, kPageSize);
  if (!items) return commerr::Trace(items.error());
  // Entries with RetryCount 0 are skipped, so only waiting entries on the page are retried.
  for (const auto& it : *items)
    if (it.RetryCount > 0)
      if (auto e = ops.retry_item(it.QId)) return commerr::Trace(e);
  return {};
}

void ClearAllMatches(const ctx::Context& c, const EntryOps& ops, const std::string& search,
                     uint64_t count) {
  // Rounds up: count 120 gives 3 turns, and count 0 gives none.
  uint64_t turns = (count + kPageSize - 1) / kPageSize;
  for (uint64_t t = 0; t < turns; ++t) {
    // Cleared entries drop out of the match, so page 1 always holds the next batch. A failure is
    // only logged at debug level.
    if (auto e = ClearPage(ops, search, 1)) {
      journal::Debug(c, commerr::Trace(e));
      return;
    }
  }
}

void RetryAllMatches(const ctx::Context& c, const EntryOps& ops, const std::string& search,
                     uint64_t count) {
  uint64_t turns = (count + kPageSize - 1) / kPageSize;
  // Retried entries still match the search, so the pages are walked 1..turns instead of reading
  // page 1 again.
  for (uint64_t t = 1; t <= turns; ++t) {
    if (auto e = RetryPage(ops, search, t)) {
      journal::Debug(c, commerr::Trace(e));
      return;
    }
  }
}

}  // namespace plugins::modules::smtpqueue::common
