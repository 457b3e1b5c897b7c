// The recovery folder: which deleted messages to save, and the folder's hide mark.
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Query;

// Selects the messages of folder name that carry a flag named \Deleted (any letter case) and whose
// Message-ID values appear in no other folder, and returns their ids as text. The table names are
// built from prefix.
Result<std::string> RecoveryCandidates(const Context& c, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& name) {
  // Identities: the raw values of the candidates' Message-ID fields, whatever the letter
  // case of the field name. An identity that any message of another folder carries, in any
  // field, is not saved again.
  auto r = Query(
      c, p, domain,
      "with fld as (select id from \"{p}_folder\" where name = $1), "
      "cand as (select m.id from \"{p}_message\" m "
      "join \"{p}_message_flag\" mf on mf.message_id = m.id "
      "join \"{p}_flag\" f on lower(f.name) = lower($2) "
      "where m.folder_id = (select id from fld) and f.id = any(mf.flags)), "
      "idents as (select distinct h.raw_value from \"{p}_message_header\" h "
      "where h.message_id in (select id from cand) and lower(h.name) = 'message-id'), "
      "hrows as (select h.message_id, h.raw_value from \"{p}_message_header\" h "
      "where lower(h.name) = 'message-id' and h.raw_value in (select raw_value from idents)), "
      "elsewhere as (select hr.raw_value, count(*) filter (where m.folder_id is distinct from "
      "(select id from fld)) as n from hrows hr join \"{p}_message\" m on m.id = hr.message_id "
      "group by hr.raw_value) "
      "select hr.message_id from hrows hr join elsewhere e on e.raw_value = hr.raw_value "
      "where e.n = 0 and hr.message_id in (select id from cand)",
      prefix, {name, "\\Deleted"});
  // Example: candidate 7 in the folder has Message-ID <a>. If message 9 in another folder also has
  // <a> under a Message-ID header, elsewhere counts 1 for <a> and 7 is dropped. A candidate with
  // no Message-ID header never reaches hrows, so it is never returned.
  if (!r) return Err(r.error());
  // Ids are joined with commas, as in "7,12". No rows gives an empty string, not an error.
  std::string out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto id = r->Int(i, 0);
    if (!id) return Err(id.error());
    if (!out.empty()) out += ',';
    out += std::to_string(*id);
  }
  return out;
}

namespace {

// Looks up the user's table prefix by email in the shared mailboxes table, taking the first column
// of the first row. Both hide functions need it to name their folder table.
Result<std::string> PrefixOf(const Context& c, Pool& p, const std::string& domain,
                             const std::string& user) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  auto r = (*l)->Exec(c, "select prefix from mailboxes where email = $1", {user});
  if (!r) return Err(r.error());
  auto v = r->String(0, 0);
  if (!v) return Err(v.error());
  return v;
}

}  // namespace

// Reads the hide column of the folder named folderName in the user's own folder table, taking the
// first row.
Result<bool> RecoveryGetHide(const Context& c, Pool& p, const std::string& domain,
                             const std::string& user, const std::string& folderName) {
  auto prefix = PrefixOf(c, p, domain, user);
  if (!prefix) return Err(prefix.error());
  auto r = Query(c, p, domain, "select hide from \"{p}_folder\" where name = $1", *prefix,
                 {folderName});
  if (!r) return Err(r.error());
  auto v = r->Bool(0, 0);
  if (!v) return Err(v.error());
  return v;
}

Error RecoverySetHide(const Context& c, Pool& p, const std::string& domain, const std::string& user,
                      const std::string& folderName, bool hide) {
  auto prefix = PrefixOf(c, p, domain, user);
  if (!prefix) return Trace(prefix.error());
  // Sets the mark on every row with that name in the user's folder table. A name that matches no
  // row changes nothing.
  auto r = Query(c, p, domain, "update \"{p}_folder\" set hide = $2 where name = $1", *prefix,
                 {folderName, hide});
  return r ? Error() : Trace(r.error());
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
