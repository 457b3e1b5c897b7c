begin;
-- Two sets created at once may both find the extension missing; the loser's insert then
-- meets the winner's row, which is all it wanted.
do $$
begin
  create extension if not exists intarray;
exception when unique_violation then
  null;
end;
$$;

create table "{{.prefix}}_folder" (
  id bigserial primary key,
  uidvalidity bigint default cast(floor(random() * 2^32) as bigint),
  name text not null unique
);

create table "{{.prefix}}_subscription" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder"(id) on delete cascade,
  unique (folder_id)
);

create table "{{.prefix}}_message" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder"(id) on delete cascade,
  date integer not null,
  size integer not null
);
create index "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message"(folder_id);

create table "{{.prefix}}_message_payload" (
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade unique,
  data bytea not null
);

create table "{{.prefix}}_bodysrtucture" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade unique,
  struct text,
  struct_ext text
);

create table "{{.prefix}}_envelope" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade unique,
  data text not null
);

create table "{{.prefix}}_flag" (
  id serial primary key,
  name text not null
);
create unique index "{{.prefix}}_flag_lower_name_uniq_idx" on "{{.prefix}}_flag"(lower(name));

create table "{{.prefix}}_message_flag" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade unique,
  flags integer[] default '{}'
);

create table "{{.prefix}}_message_header" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index "{{.prefix}}_msg_hdr_msg_lwr_name_idx" on "{{.prefix}}_message_header"(message_id, lower(name));

create table "{{.prefix}}_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade,
  ts_field tsvector
);

create table "{{.prefix}}_message_rules" (
  id bigserial primary key,
  rule text not null
);

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  added boolean := false;
begin
  select id into seen_id from "{{.prefix}}_flag" where name = seen_flag;
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  if set_seen and seen_id is not null and not (cur @> array[seen_id]) then
    cur := sort_asc(cur || seen_id);
    insert into "{{.prefix}}_message_flag"(message_id, flags) values (m_id, cur)
      on conflict (message_id) do update set flags = excluded.flags;
    added := true;
  end if;
  if flags_requested or added then
    return coalesce((select array_agg(f.name order by u.ord)
                       from unnest(cur) with ordinality as u(fid, ord)
                       join "{{.prefix}}_flag" f on f.id = u.fid), '{}');
  end if;
  return null;
end;
$$ language plpgsql;

create or replace function "{{.prefix}}_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "{{.prefix}}_message_header" where message_id = m_id and section = sec;
  return res;
end;
$$ language plpgsql;

create or replace function "{{.prefix}}_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "{{.prefix}}_message_header"
   where message_id = m_id and section = sec
     and coalesce(lower(name) = any(h_names), false) <> inverse_res;
  return res;
end;
$$ language plpgsql;

create or replace function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[][] as $$
declare
  old integer[];
  new integer[];
begin
  select flags into old from "{{.prefix}}_message_flag" where message_id = m_id;
  old := coalesce(old, '{}');
  if op = '' then
    new := sort_asc(coalesce(flag_ids, '{}'));
  elsif op = '+' then
    new := sort_asc(old | coalesce(flag_ids, '{}'));
  elsif op = '-' then
    new := sort_asc(old - coalesce(flag_ids, '{}'));
  else
    raise exception 'unknown flag operation %', op;
  end if;
  if old = new then
    return array[''];
  end if;
  insert into "{{.prefix}}_message_flag"(message_id, flags) values (m_id, new)
    on conflict (message_id) do update set flags = excluded.flags;
  return array['*'] || coalesce((select array_agg(name order by name collate "C")
                                   from "{{.prefix}}_flag" where id = any(new)), '{}');
end;
$$ language plpgsql;

create or replace procedure "{{.prefix}}_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
as $$
begin
  begin
    insert into "{{.prefix}}_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    -- A value the server cannot index must not stop the message from being stored.
    insert into "{{.prefix}}_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$ language plpgsql;

create or replace procedure "{{.prefix}}_imap_add_message_ts_part"(m_id bigint, part_text text)
as $$
begin
  insert into "{{.prefix}}_message_part_tsvector"(message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$ language plpgsql;

-- Kept for the history of the set; nothing calls it.
create or replace function "{{.prefix}}_imap_copy_messages"(src_uid bigint, dst_folder text, usage_size integer, quota integer, trash_quota integer, trash_name text)
returns integer as $$
begin
  return 0;
end;
$$ language plpgsql;
commit;
