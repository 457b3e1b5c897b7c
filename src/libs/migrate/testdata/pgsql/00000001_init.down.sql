begin;
drop index if exists items_name_idx;
drop table if exists items;
commit;
