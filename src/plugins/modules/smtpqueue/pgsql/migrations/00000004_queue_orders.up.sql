begin;

-- A taking walks the entries in arrival order and stops at its batch instead of sorting
-- every due entry; the expiry of duplicate marks finds the old ones without reading all.
create index if not exists idx_smtp_queue_arrival on smtp_queue (recv_time, check_time);
create index if not exists idx_id_rcpt_map_time on id_rcpt_map (time);

commit;
