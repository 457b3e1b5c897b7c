// The criteria of an IMAP SEARCH command read into a tree of keys. Every mail storage
// reads the same grammar; each evaluates the tree its own way (a statement, or a walk over
// the messages). Arguments that both evaluations need in one form (dates, sizes) are read
// here, so a criteria text fails the same way on every storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace imapgrammar {

// "unknown kw": no key, a word that is no key, a stray ")".
extern const commerr::Error ErrSearchUnknownKW;
// "invalid search query string": OR or NOT short of keys, criteria ending inside a key's
// arguments, a group or a quoted argument.
extern const commerr::Error ErrSearchInvalid;
// "search nesting too deep": more than kMaxSearchDepth groups, ORs and NOTs inside
// each other.
extern const commerr::Error ErrSearchTooDeep;
// "bad search date", "bad search number".
extern const commerr::Error ErrSearchDate;
extern const commerr::Error ErrSearchNumber;

inline constexpr int kMaxSearchDepth = 32;

struct SearchKey {
  enum class Op { kAnd, kOr, kNot, kSeqSet, kKey };
  Op op = Op::kAnd;
  // kKey: the key word in upper case (ALL, ANSWERED, ... UNSEEN).
  std::string word;
  // kSeqSet: the set text; kKey: the arguments as gathered (quoted ones unquoted).
  std::string set;
  std::vector<std::string> args;
  // BEFORE, ON, SINCE and the SENT forms: 00:00:00 UTC of the day in Unix seconds;
  // LARGER and SMALLER: the size.
  int64_t number = 0;
  // kAnd, kOr (two), kNot (one).
  std::vector<SearchKey> kids;
};

// The root: an AND of the keys of the text.
commerr::Result<SearchKey> ParseSearch(std::string_view criteria);

// Not empty, and only digits and ":", ",", "*".
bool IsSeqSet(std::string_view token);

// day-Mon-yyyy (day in one or two digits, month in any case) as 00:00:00 UTC in Unix
// seconds; ErrSearchDate for anything else, a day the month lacks included.
commerr::Result<int64_t> ParseSearchDate(std::string_view text);

}  // namespace imapgrammar
