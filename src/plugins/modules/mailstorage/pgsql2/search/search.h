// SEARCH on the PostgreSQL storage: the criteria tree becomes the where clause of one
// statement over the folder's numbered messages. Every client text (flag, header name,
// search words) is a bound parameter; the statement text holds only the table prefix, fixed
// fragments and numbers read by the grammar.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/imapgrammar/search_criteria.h"
#include "libs/osteltypes/imap.h"
#include "libs/pgsql/param.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::search {

// What the keys read of the folder. The count and UIDNEXT are asked only when a sequence
// set or UID key needs them.
struct Sources {
  std::string prefix;  // checked by the caller
  std::function<commerr::Result<uint64_t>()> count, uidNext;
  std::vector<uint64_t> recent;
};

struct Condition {
  std::string text;  // empty: restricts nothing
  ::pgsql::Params params;
};

// The condition of key, its placeholders numbered from param on.
commerr::Result<Condition> KeyCondition(const ctx::Context& c, const imapgrammar::SearchKey& key,
                                        const Sources& src, int param);

struct Folder {
  std::string name, prefix, domain;
  pool::Pool* pools = nullptr;
  std::vector<uint64_t> recent;
};

// Criteria that do not read give no iterator and the grammar's error; a condition of only
// parentheses gives an iterator that yields nothing and runs no statement.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> NewSearchIter(
    const ctx::Context& c, const Folder& f, const std::string& criteria, bool uid);

}  // namespace plugins::modules::mailstorage::pgsql2::search
