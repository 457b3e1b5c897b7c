begin;
create table items (id bigserial primary key, name text not null);
create index items_name_idx on items (name);
commit;
