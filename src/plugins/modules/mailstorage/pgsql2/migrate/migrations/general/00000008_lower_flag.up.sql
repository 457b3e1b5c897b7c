create or replace function "sh_fol_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  added boolean := false;
begin
  select id into seen_id from "sh_fol_flag" where lower(name) = lower(seen_flag);
  select flags into cur from "sh_fol_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  if set_seen and seen_id is not null and not (cur @> array[seen_id]) then
    cur := sort_asc(cur || seen_id);
    insert into "sh_fol_message_flag"(message_id, flags) values (m_id, cur)
      on conflict (message_id) do update set flags = excluded.flags;
    added := true;
  end if;
  if flags_requested or added then
    return coalesce((select array_agg(f.name order by u.ord)
                       from unnest(cur) with ordinality as u(fid, ord)
                       join "sh_fol_flag" f on f.id = u.fid), '{}');
  end if;
  return null;
end;
$$ language plpgsql;
