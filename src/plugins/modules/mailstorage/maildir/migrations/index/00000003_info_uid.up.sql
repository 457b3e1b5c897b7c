-- UIDs alone: the scans of every UID and the message count read this narrow index instead
-- of the rows.
create index if not exists idx_info_uid on info(uid);
