-- A folder whose index is compared with its files once, at its next open: an index written
-- before the pending marks of APPEND and EXPUNGE existed (a kill then left rows without files,
-- and files without rows, with nothing to show it), and a folder where a read missed the file
-- of a row that is still there.
create table full_check (why text not null);
insert into full_check(why) select 'index older than the pending marks' where exists (select 1 from info);
