-- The UIDs expunged, in the order of their expunges: a connection that keeps the folder's
-- UIDs brings them up to date from the entries after the last one it read, instead of
-- reading every UID again. Only the last 10,000 are kept; a connection whose UIDs are older
-- than the oldest entry reads them all.
create table if not exists expunged (seq integer primary key autoincrement, uid integer not null);
create trigger if not exists expunged_logged after delete on info begin
  insert into expunged(uid) values (old.uid);
  delete from expunged where seq <= (select max(seq) from expunged) - 10000;
end;
