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

create table "sh_fol_folder" (
  id bigserial primary key,
  uidvalidity bigint default cast(floor(random() * 2^32) as bigint),
  name text not null unique,
  creator varchar(255) not null
);

create table "sh_fol_subscription" (
  id bigserial primary key,
  folder_id bigint references "sh_fol_folder"(id) on delete cascade,
  unique (folder_id)
);

create table "sh_fol_message" (
  id bigserial primary key,
  folder_id bigint references "sh_fol_folder"(id) on delete cascade,
  date integer not null,
  size integer not null
);
create index "sh_fol_msg_fid_idx" on "sh_fol_message"(folder_id);

create table "sh_fol_message_payload" (
  message_id bigint references "sh_fol_message"(id) on delete cascade unique,
  data bytea not null
);

create table "sh_fol_bodysrtucture" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade unique,
  struct text,
  struct_ext text
);

create table "sh_fol_envelope" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade unique,
  data text not null
);

create table "sh_fol_flag" (
  id serial primary key,
  name text not null
);
create unique index "sh_fol_flag_lower_name_uniq_idx" on "sh_fol_flag"(lower(name));

create table "sh_fol_message_flag" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade unique,
  flags integer[] default '{}'
);

create table "sh_fol_message_header" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index "sh_fol_msg_hdr_msg_lwr_name_idx" on "sh_fol_message_header"(message_id, lower(name));

create table "sh_fol_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade,
  ts_field tsvector
);

create table "sh_fol_message_rules" (
  id bigserial primary key,
  rule text not null
);
create index sh_fol_folder_creator_id on "sh_fol_folder"(creator);

create or replace function "sh_fol_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  added boolean := false;
begin
  select id into seen_id from "sh_fol_flag" where name = seen_flag;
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

create or replace function "sh_fol_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "sh_fol_message_header" where message_id = m_id and section = sec;
  return res;
end;
$$ language plpgsql;

create or replace function "sh_fol_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "sh_fol_message_header"
   where message_id = m_id and section = sec
     and coalesce(lower(name) = any(h_names), false) <> inverse_res;
  return res;
end;
$$ language plpgsql;

create or replace function "sh_fol_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[][] as $$
declare
  old integer[];
  new integer[];
begin
  select flags into old from "sh_fol_message_flag" where message_id = m_id;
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
  insert into "sh_fol_message_flag"(message_id, flags) values (m_id, new)
    on conflict (message_id) do update set flags = excluded.flags;
  return array['*'] || coalesce((select array_agg(name order by name collate "C")
                                   from "sh_fol_flag" where id = any(new)), '{}');
end;
$$ language plpgsql;

create or replace procedure "sh_fol_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
as $$
begin
  begin
    insert into "sh_fol_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    -- A value the server cannot index must not stop the message from being stored.
    insert into "sh_fol_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$ language plpgsql;

create or replace procedure "sh_fol_imap_add_message_ts_part"(m_id bigint, part_text text)
as $$
begin
  insert into "sh_fol_message_part_tsvector"(message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$ language plpgsql;
commit;
