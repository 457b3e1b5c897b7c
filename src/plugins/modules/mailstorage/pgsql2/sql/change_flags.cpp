// Flag changes over a set of messages (STORE, and the \Seen that FETCH sets).
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/utf8/utf8.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

std::string FlagKey(std::string_view name) {
  std::string s(name);
  s = helpers::utf8::AsciiLower(s);
  return s;
}

std::vector<std::string> FlagCreationOrder(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(FlagKey(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

Result<std::string> ChangeFlagsStmt(std::string_view prefix, std::string_view cond,
                                    std::string_view op, std::string_view ids) {
  // The new flags of a row as an expression of its old ones (op is one of three known words).
  auto change = [&](std::string_view old) {
    if (op.empty()) return fmt::format("sort_asc({})", ids);
    return fmt::format("sort_asc(coalesce({}, '{{}}') {} {})", old, op == "+" ? "|" : "-", ids);
  };
  return Stmt(
      // A plain update of the rows that change, their new flags computed from the row itself
      // so that a concurrent change of the same message is built upon, not overwritten; an
      // upsert over the set cost half as much again. The rows are locked by a sorted locking
      // read that the update joins: whatever plan the update gets, every wait happens there,
      // in message order, and the update finds its rows already held.
      fmt::format(
          "with m as (select num, id from (select (row_number() over (order by id))::bigint as "
          "num, id from \"{{p}}_message\" where folder_id = (select id from \"{{p}}_folder\" "
          "where name = $1)) as m where ({cond})), "
          "l as (select x.message_id from \"{{p}}_message_flag\" x join m on m.id = "
          "x.message_id where coalesce(x.flags, '{{}}') <> {lck} order by x.message_id for no "
          "key update of x), "
          "u as (update \"{{p}}_message_flag\" mf set flags = {upd} from l where mf.message_id "
          "= l.message_id and coalesce(mf.flags, '{{}}') <> {upd} returning mf.message_id, "
          "mf.flags), "
          // The messages without a row are locked against deletion first: one that another
          // session is expunging is waited for and then skipped, not a failed insert.
          "i as (insert into \"{{p}}_message_flag\" as mf(message_id, flags) select y.id, {ins} "
          "from \"{{p}}_message\" y where {ins} <> '{{}}' and y.id in (select m.id from m where "
          "not exists (select from \"{{p}}_message_flag\" x where x.message_id = m.id)) order by "
          "y.id for key share of y on conflict (message_id) do update set flags = {upd} "
          "returning mf.message_id, mf.flags), "
          "ch as (select * from u union all select * from i), "
          // The names once per distinct new set: a change over a folder gives few of them.
          "n as (select d.flags, coalesce((select array_agg(name order by name collate \"C\") "
          "from \"{{p}}_flag\" where id = any(d.flags)), '{{}}') as names from (select distinct "
          "flags from ch) d) "
          "select m.num, m.id, case when ch.message_id is null then array[''] else array['*'] || "
          "n.names end from m left join ch on ch.message_id = m.id left join n on n.flags = "
          "ch.flags order by m.id",
          fmt::arg("cond", cond), fmt::arg("lck", change("x.flags")),
          fmt::arg("upd", change("mf.flags")), fmt::arg("ins", change("'{}'::integer[]"))),
      prefix);
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
