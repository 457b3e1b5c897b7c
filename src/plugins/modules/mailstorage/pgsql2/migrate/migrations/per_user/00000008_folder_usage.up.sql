-- A folder's totals, kept by triggers in the transaction of each insert, move and delete of
-- its messages, so that a quota check reads them instead of summing every message.
alter table "{{.prefix}}_folder" add column messages bigint not null default 0;
alter table "{{.prefix}}_folder" add column bytes bigint not null default 0;
update "{{.prefix}}_folder" f set messages = s.n, bytes = s.b
  from (select folder_id, count(*) as n, coalesce(sum(size), 0) as b
          from "{{.prefix}}_message" group by folder_id) s
 where f.id = s.folder_id;

-- Inserts and moves are counted at commit, as the version is: the folder row stays unlocked
-- while a delivery writes the rest of its message.
create function "{{.prefix}}_folder_usage_row"() returns trigger as $$
begin
  if tg_op = 'UPDATE' then
    if old.folder_id is not distinct from new.folder_id then
      return null;
    end if;
    update "{{.prefix}}_folder" set messages = messages - 1, bytes = bytes - old.size
     where id = old.folder_id;
  end if;
  update "{{.prefix}}_folder" set messages = messages + 1, bytes = bytes + new.size
   where id = new.folder_id;
  return null;
end;
$$ language plpgsql;

-- Deletes come in sets (expunge, recovery): one update per statement and folder.
create function "{{.prefix}}_folder_usage_gone"() returns trigger as $$
begin
  update "{{.prefix}}_folder" f set messages = f.messages - g.n, bytes = f.bytes - g.b
    from (select folder_id, count(*) as n, coalesce(sum(size), 0) as b
            from gone group by folder_id) g
   where f.id = g.folder_id;
  return null;
end;
$$ language plpgsql;

create constraint trigger "{{.prefix}}_msg_usage_row"
  after insert or update of folder_id on "{{.prefix}}_message"
  deferrable initially deferred
  for each row execute function "{{.prefix}}_folder_usage_row"();
create trigger "{{.prefix}}_msg_usage_gone"
  after delete on "{{.prefix}}_message"
  referencing old table as gone
  for each statement execute function "{{.prefix}}_folder_usage_gone"();
