// The item list of an IMAP FETCH command read into plain item descriptions. Every mail
// storage answers the same grammar, so the reading lives here and each storage keeps its
// own evaluation of the items. Reading keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"

namespace imapgrammar {

// Sentinels compared by the storages (they decide what the client is answered).
extern const commerr::Error ErrFetchUnknownKW;          // "fetch. unknown kw"
extern const commerr::Error ErrFetchUnexpectedKWParam;  // "fetch. unexpected param"
extern const commerr::Error ErrFetchUnknownBodyParam;   // "fetch. unknown body param"
extern const commerr::Error ErrFetchNoHeaders;          // "fetch. no headers"
extern const commerr::Error ErrFetchUnexpectedHeaders;  // "fetch. unexpected headers"
extern const commerr::Error ErrFetchMimeOnlyForPart;    // "fetch. mime only for part"

enum class FetchKind {
  kUid,
  kRfc822Size,
  kInternaldate,
  kFlags,
  kEnvelope,
  kBodystructure,  // BODYSTRUCTURE and BODYSTRUCTURE.PEEK
  kRfc822,         // the whole message
  kRfc822Header,
  kRfc822Text,
  kBody,  // BODY and BODY.PEEK in all forms
};

// The section inside the brackets of BODY[...].
enum class FetchSection { kNone, kHeader, kHeaderFields, kHeaderFieldsNot, kText, kMime };

struct FetchItem {
  FetchKind kind = FetchKind::kUid;
  // The item's word as replies spell it: BODY.PEEK answers "BODY", BODYSTRUCTURE.PEEK
  // "BODYSTRUCTURE".
  std::string kw{};
  bool set_seen = false;
  // BODY without brackets: the non-extensible body structure.
  bool structure = false;
  FetchSection section = FetchSection::kNone;
  // Part numbers in front of a section word (BODY[1.2.HEADER]).
  std::vector<int64_t> section_part{};
  // Part numbers standing alone in the brackets (BODY[1.2]); empty for the whole message.
  std::vector<int64_t> partnum{};
  // HEADER.FIELDS and HEADER.FIELDS.NOT names, upper-cased.
  std::vector<std::string> headers{};
  // The partial <start.len>; -1 and -1 without one.
  int64_t start = -1;
  int64_t len = -1;
};

// The items in the order of the text (a macro in the order of its expansion), never empty;
// or one of the sentinels above.
commerr::Result<std::vector<FetchItem>> ParseFetchItems(std::string_view text);

// Dots at both ends cut, split at ".", empty pieces skipped; the empty list when a piece is
// not a number that fits.
std::vector<int64_t> PartNumbers(std::string_view text);
// The numbers joined with ".".
std::string PartNumbersText(const std::vector<int64_t>& nums);

// A FETCH as a storage runs it: the items, with UID put first in a UID FETCH that did not
// ask for it; whether FLAGS was asked; whether an item sets \Seen.
struct FetchRequest {
  std::vector<FetchItem> items;
  bool flags = false;
  bool set_seen = false;
};
commerr::Result<FetchRequest> ParseFetchRequest(std::string_view text, bool uid);

// The item's partial applied to the content of one message: the bytes it selects and the
// origin text of the reply ("<n>" with the origin the client asked for, also past the end,
// where the cut is empty); the whole content and "" without a partial.
std::pair<std::string_view, std::string> PartialCut(const FetchItem& item, std::string_view content);

}  // namespace imapgrammar
