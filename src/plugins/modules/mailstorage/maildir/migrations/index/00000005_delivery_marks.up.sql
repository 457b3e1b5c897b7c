-- The queue entry and recipient each delivered copy was stored for, committed with the
-- copy's row: a copy is never stored twice for one entry, and a try killed after the commit
-- finds its copy (still in tmp under tmp_name when the kill came before the move to cur).
create table if not exists delivery_marks (
    qid text not null,
    rcpt text not null,
    mid text not null,
    tmp_name text not null,
    cur_name text not null,
    time integer not null,
    primary key (qid, rcpt)
) without rowid;
create index if not exists idx_delivery_marks_time on delivery_marks(time);
