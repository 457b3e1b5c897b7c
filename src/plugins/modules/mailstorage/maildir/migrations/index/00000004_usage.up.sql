-- The folder's totals, kept by triggers in the transaction of each change so that a quota
-- check reads one row instead of summing every message. version counts the changes: the
-- mailbox's ledger takes a folder's totals only when they are newer than the ones it has.
create table usage (messages integer not null, bytes integer not null,
  version integer not null);
insert into usage select count(*), coalesce(sum(size), 0), 0 from info;
create trigger usage_added after insert on info begin
  update usage set messages = messages + 1, bytes = bytes + new.size, version = version + 1;
end;
create trigger usage_removed after delete on info begin
  update usage set messages = messages - 1, bytes = bytes - old.size, version = version + 1;
end;
-- Used in an INBOX's index: the totals of each other folder of the mailbox as that folder
-- last committed them, and whether every folder has been entered since the index was made.
create table folder_usage (folder text primary key, uidvalidity integer not null,
  version integer not null, messages integer not null, bytes integer not null);
create table folder_usage_state (complete integer not null);
insert into folder_usage_state values (0);
