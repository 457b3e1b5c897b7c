begin;
create table cals_objects (
  id bigserial primary key,
  raw_object_id bigint not null,
  path text not null,
  updated_at timestamp with time zone not null,
  start timestamp with time zone not null,
  finish timestamp with time zone not null
);
create table cals_raw_objects (
  id bigserial primary key,
  data jsonb not null default '{}'
);
create table cals_calendars_objects (
  cal_id bigint not null,
  object_id bigint not null,
  unique (cal_id, object_id)
);
commit;
