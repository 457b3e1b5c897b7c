// The value kinds of named actions (Plugin::Do). Every argument and every result of an
// action has exactly one kind, and each kind is its own C++ type, so that std::any_cast
// tells them apart: an id is not an integer, a count is not an integer, a record reference
// is not a list. Plugins test the kind of each argument they read; facades test the kind
// of each answer with the helpers below and report ErrUnknownResultType on a mismatch.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/plugin.h"

namespace plaztk::elements {
class Node;
}

namespace osteltypes {

// --- the kinds -------------------------------------------------------------------------

// Domains, users, addresses, names, UIDs, permissions, paths.
using Text = std::string;
// Calendar and address-book ids, week counts.
struct Id {
  int64_t v = 0;
  bool operator==(const Id&) const = default;
};
// Counters, percentages: a signed machine word, a kind of its own (not Id).
using Integer = int64_t;
// Message counts.
using Count = uint64_t;
using Flag = bool;
// A point in time with its zone: the Time record.
using TimePointValue = Time;
using TextList = std::vector<std::string>;
// Raw bytes (a header block, a message), not a text.
struct Bytes {
  std::string v;
};
// Pagination (argument) and PaginationResult (result) are the records of
// collection_records.h, passed by value.
// A reference to one record (Calendar, Book, RuleStruct, QueueMessage, ...).
template <class R>
using Record = std::shared_ptr<R>;
// A list of references to records of one type.
template <class R>
using RecordList = std::vector<std::shared_ptr<R>>;
// Console elements (plaztk::elements::Els).
using ElementList = std::vector<std::shared_ptr<const plaztk::elements::Node>>;
// The answer of an action that promises one record when there is no such record. An
// empty std::any and a null reference mean the same.
struct NoRecord {};
// "any": a value passed on unchecked is the std::any itself.

// --- the result rule -------------------------------------------------------------------

// "unknown result type": an action answered with a value of another kind than it promises.
inline const commerr::Error ErrUnknownResultType = commerr::New("unknown result type");

// The value when it is exactly of kind T; ErrUnknownResultType (not traced) otherwise.
template <class T>
commerr::Result<T> ValueAs(std::any v) {
  if (T* p = std::any_cast<T>(&v)) return std::move(*p);
  return commerr::Unexpected(ErrUnknownResultType);
}

// A promised record reference: null (no such record) for an empty value, NoRecord or a null
// reference; ErrUnknownResultType for any other kind.
template <class R>
commerr::Result<Record<R>> RecordOrNone(std::any v) {
  if (!v.has_value() || std::any_cast<NoRecord>(&v)) return Record<R>();
  if (auto* p = std::any_cast<Record<R>>(&v)) return std::move(*p);
  return commerr::Unexpected(ErrUnknownResultType);
}

template <class R>
struct Page {
  RecordList<R> Rows;
  int64_t Total = 0;
};

// A PaginationResult whose Res is a RecordList<R>; ErrUnknownResultType otherwise.
template <class R>
commerr::Result<Page<R>> PageOf(std::any v) {
  auto* pr = std::any_cast<PaginationResult>(&v);
  if (!pr) return commerr::Unexpected(ErrUnknownResultType);
  auto* rows = std::any_cast<RecordList<R>>(&pr->Res);
  if (!rows) return commerr::Unexpected(ErrUnknownResultType);
  return Page<R>{std::move(*rows), pr->Total};
}

// --- reading an argument --------------------------------------------------------------

// "invalid action argument": an argument missing or of another kind than the action takes.
// Arg answers it wrapped with the key's name; callers compare against it with commerr::Is.
inline const commerr::Error ErrInvalidActionArgument = commerr::New("invalid action argument");

// The argument under key when it is exactly of kind T; ErrInvalidActionArgument (wrapped,
// not traced) otherwise.
template <class T>
commerr::Result<T> Arg(const DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end())
    return commerr::Unexpected(
        commerr::Wrap(ErrInvalidActionArgument, "invalid action argument: " + key + " missing"));
  if (const T* v = std::any_cast<T>(&it->second)) return *v;
  return commerr::Unexpected(commerr::Wrap(ErrInvalidActionArgument,
                                           "invalid action argument: " + key + " of another kind"));
}

// --- calling an action -----------------------------------------------------------------
// The errors below come back as Do or the rule gave them; facades trace them.

// One action whose answer must be of kind T.
template <class T>
commerr::Result<T> DoAs(Plugin& p, const ctx::Context& c, std::string_view action, DoArgs args) {
  auto r = p.Do(c, action, std::move(args));
  if (!r) return commerr::Unexpected(r.error());
  return ValueAs<T>(std::move(*r));
}

// One action that promises one record reference or none.
template <class R>
commerr::Result<Record<R>> DoRecord(Plugin& p, const ctx::Context& c, std::string_view action,
                                    DoArgs args) {
  auto r = p.Do(c, action, std::move(args));
  if (!r) return commerr::Unexpected(r.error());
  return RecordOrNone<R>(std::move(*r));
}

// One paged list action.
template <class R>
commerr::Result<Page<R>> DoPage(Plugin& p, const ctx::Context& c, std::string_view action,
                                DoArgs args) {
  auto r = p.Do(c, action, std::move(args));
  if (!r) return commerr::Unexpected(r.error());
  return PageOf<R>(std::move(*r));
}

// One action that promises no result: only its error counts.
inline commerr::Error DoNoResult(Plugin& p, const ctx::Context& c, std::string_view action,
                                 DoArgs args) {
  auto r = p.Do(c, action, std::move(args));
  if (!r) return r.error();
  return {};
}

// A capability probe: true only for the answer true; an error or any other answer is false.
inline bool DoProbe(Plugin& p, const ctx::Context& c, std::string_view action, DoArgs args) {
  auto r = p.Do(c, action, std::move(args));
  if (!r) return false;
  const bool* b = std::any_cast<bool>(&*r);
  return b && *b;
}

}  // namespace osteltypes
