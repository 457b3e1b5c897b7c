begin;
create table books_objects_data (
  object_id bigserial constraint books_objects_data_pkey primary key,
  data jsonb not null default '{}'::jsonb,
  constraint books_objects_data_unique_idx unique (object_id)
);
create index books_objects_data_object_idx on books_objects_data(object_id);
commit;
