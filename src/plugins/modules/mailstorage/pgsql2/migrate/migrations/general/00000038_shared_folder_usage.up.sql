-- The shared folders' tables get the running totals of every mailbox's own (its per-mailbox
-- migration 8).
-- A folder's totals, kept by triggers in the transaction of each insert, move and delete of
-- its messages, so that a quota check reads them instead of summing every message.
alter table "sh_fol_folder" add column messages bigint not null default 0;
alter table "sh_fol_folder" add column bytes bigint not null default 0;
update "sh_fol_folder" f set messages = s.n, bytes = s.b
  from (select folder_id, count(*) as n, coalesce(sum(size), 0) as b
          from "sh_fol_message" group by folder_id) s
 where f.id = s.folder_id;

-- Inserts and moves are counted at commit, as the version is: the folder row stays unlocked
-- while a delivery writes the rest of its message.
create function "sh_fol_folder_usage_row"() returns trigger as $$
begin
  if tg_op = 'UPDATE' then
    if old.folder_id is not distinct from new.folder_id then
      return null;
    end if;
    update "sh_fol_folder" set messages = messages - 1, bytes = bytes - old.size
     where id = old.folder_id;
  end if;
  update "sh_fol_folder" set messages = messages + 1, bytes = bytes + new.size
   where id = new.folder_id;
  return null;
end;
$$ language plpgsql;

-- Deletes come in sets (expunge, recovery): one update per statement and folder.
create function "sh_fol_folder_usage_gone"() returns trigger as $$
begin
  update "sh_fol_folder" f set messages = f.messages - g.n, bytes = f.bytes - g.b
    from (select folder_id, count(*) as n, coalesce(sum(size), 0) as b
            from gone group by folder_id) g
   where f.id = g.folder_id;
  return null;
end;
$$ language plpgsql;

create constraint trigger "sh_fol_msg_usage_row"
  after insert or update of folder_id on "sh_fol_message"
  deferrable initially deferred
  for each row execute function "sh_fol_folder_usage_row"();
create trigger "sh_fol_msg_usage_gone"
  after delete on "sh_fol_message"
  referencing old table as gone
  for each statement execute function "sh_fol_folder_usage_gone"();
