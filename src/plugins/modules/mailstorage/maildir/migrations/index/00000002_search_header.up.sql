create table if not exists search_header (info_id integer primary key, fields blob not null,
  constraint fk_info foreign key (info_id) references info(uid) on delete cascade);
