begin;
create table cals_calendars (
  id bigserial primary key,
  name text not null,
  show_from_n_weeks smallint not null,
  show_to_n_weeks smallint not null
);
create table cals_calendars_access (
  cal_id bigint not null,
  domain varchar(255) not null,
  "user" varchar(255) not null,
  owner boolean not null,
  permissions varchar(255) not null,
  unique (cal_id, domain, "user")
);
create index cals_calendars_access_user_idx on cals_calendars_access(domain, "user");
create index cals_calendars_access_cal_id_idx on cals_calendars_access(cal_id);
commit;
