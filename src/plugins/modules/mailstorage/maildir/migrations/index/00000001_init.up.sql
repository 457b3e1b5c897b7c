create table system (uidvalidity integer not null, vacuum_time integer not null);
create table info (uid integer primary key autoincrement, mid text not null,
  time integer not null, size integer not null, unique(uid, mid));
create unique index idx_info_mid on info(mid);
create table num_uid_status_cache (msg_count integer default 0, uid_next integer default 1,
  unique(msg_count, uid_next));
create table num_uid_map (num integer not null, uid integer not null,
  constraint fk_info foreign key (uid) references info(uid) on delete cascade);
-- The map has no key of its own; this index keeps the cascade from info (an expunge) from
-- scanning the whole map for each deleted row.
create index idx_num_uid_map_uid on num_uid_map(uid);
create table structure (id integer primary key, info_id integer unique, short text, full text,
  constraint fk_info foreign key (info_id) references info(uid) on delete cascade);
create table envelope (id integer primary key, info_id integer unique, data text,
  constraint fk_info foreign key (info_id) references info(uid) on delete cascade);
create table flags (id integer primary key, sign text not null, name text not null);
