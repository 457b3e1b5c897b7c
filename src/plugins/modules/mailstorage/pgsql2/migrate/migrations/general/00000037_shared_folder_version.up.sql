-- The shared folders' tables get the change counter of every mailbox's own (its per-mailbox
-- migration 7), so that sessions on a shared folder keep its UIDs the same way.
-- A counter per folder that every committed insert, delete or move of its messages moves, so
-- that a session can tell from one small row whether the folder's UIDs it keeps are current.
-- The counter moves once per transaction and folder (version_xact names the last
-- transaction that moved it): a copy of thousands of messages writes the folder row once.
alter table "sh_fol_folder" add column version bigint not null default 0;
alter table "sh_fol_folder" add column version_xact xid8;

-- Inserts and moves touch the folder at commit, so that the folder row stays unlocked
-- while a delivery writes the rest of its message.
create function "sh_fol_folder_touch_row"() returns trigger as $$
begin
  update "sh_fol_folder" set version = version + 1, version_xact = pg_current_xact_id()
   where id in (new.folder_id, case when tg_op = 'UPDATE' then old.folder_id end)
     and version_xact is distinct from pg_current_xact_id();
  return null;
end;
$$ language plpgsql;

-- Deletes come in sets (expunge, recovery): one update per statement.
create function "sh_fol_folder_touch_gone"() returns trigger as $$
begin
  update "sh_fol_folder" set version = version + 1, version_xact = pg_current_xact_id()
   where id in (select distinct folder_id from gone)
     and version_xact is distinct from pg_current_xact_id();
  return null;
end;
$$ language plpgsql;

create constraint trigger "sh_fol_msg_touch_row"
  after insert or update of folder_id on "sh_fol_message"
  deferrable initially deferred
  for each row execute function "sh_fol_folder_touch_row"();
create trigger "sh_fol_msg_touch_gone"
  after delete on "sh_fol_message"
  referencing old table as gone
  for each statement execute function "sh_fol_folder_touch_gone"();

-- A folder's numbering (ids in order) read from the index alone; it serves every lookup by
-- folder that the older index served.
create index "sh_fol_msg_fid_id_idx" on "sh_fol_message"(folder_id, id);
drop index if exists "sh_fol_msg_fid_idx";
