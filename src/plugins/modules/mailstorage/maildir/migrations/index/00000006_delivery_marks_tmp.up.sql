-- A folder's open looks up each file of tmp by this name: a marked copy still there after
-- a crash is moved into cur.
create index if not exists idx_delivery_marks_tmp on delivery_marks(tmp_name);
