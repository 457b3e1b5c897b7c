-- The queue entry and recipient each delivered copy was stored for, per folder, inserted in
-- the transaction of the copy's rows: a copy is never stored twice into a folder for one
-- entry, and a try that was killed after the commit finds the copy by its mark. A mark is
-- asked for only while its entry is queued, far shorter than the 30 days it is kept.
create table "{{.prefix}}_delivery_mark" (
  folder_id bigint not null references "{{.prefix}}_folder"(id) on delete cascade,
  qid text not null,
  rcpt text not null,
  time timestamptz not null default now(),
  primary key (folder_id, qid, rcpt)
);
create index "{{.prefix}}_delivery_mark_time_idx" on "{{.prefix}}_delivery_mark"(folder_id, time);
