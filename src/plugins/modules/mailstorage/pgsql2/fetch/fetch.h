// FETCH on the PostgreSQL storage: one statement per command over the folder's numbered
// messages, with every item's column and each join once, read a batch of rows at a time
// through a cursor inside the transaction that the iterator holds to the end, so every
// item of every row comes from the cursor's one snapshot. Items that set \Seen do so inside
// that transaction before the cursor, so the change becomes visible to other sessions only
// at the commit, and a failed commit leaves none of it. The iterator commits once the last row
// is read and only then yields the FLAGS of the messages it marked, so the client is never told
// of a \Seen that a failed commit took back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/imapgrammar/fetch_items.h"
#include "libs/osteltypes/imap.h"
#include "libs/pgsql/param.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::fetch {

// "fetch iter. msg errro"
extern const commerr::Error errFetchIterMsgError;

// What the iterator reads of the folder object.
struct Folder {
  std::string name, prefix, domain;
  pool::Pool* pools = nullptr;
  // EXAMINE: nothing is marked seen.
  bool readOnly = false;
};

// The contribution of one item to the statement.
struct QueryPart {
  std::string column;
  std::string join;  // empty: none
  ::pgsql::Params params;
};

// The column, join and bound values of item; its placeholders are numbered from param on.
// The prefix is checked by the caller.
QueryPart ItemQueryPart(const imapgrammar::FetchItem& item, const std::string& prefix,
                        int param);

// The item's part of the reply line from its column's value (null: the column was NULL).
std::string ItemResult(const ctx::Context& c, const imapgrammar::FetchItem& item,
                       std::string_view value, bool null);
// The same appended to out, with no string of its own for the common items.
void AppendItemResult(std::string& out, const ctx::Context& c, const imapgrammar::FetchItem& item,
                      std::string_view value, bool null);

// The FLAGS item from its column's value, without the flag named without (matched without
// regard to case) when that is not empty.
void AppendFlagsResult(std::string& out, std::string_view value, bool null,
                       std::string_view without = {});

// A set that selects nothing gives an iterator that yields nothing and runs no statement;
// an item text that does not parse gives no iterator and the grammar's error.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> NewFetchResIter(
    const ctx::Context& c, const Folder& f, const osteltypes::ImapMsgSet& set,
    const std::string& items, bool uid);

}  // namespace plugins::modules::mailstorage::pgsql2::fetch
