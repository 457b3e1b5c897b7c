alter table "{{.prefix}}_message_payload" alter column data set compression default;
alter table "{{.prefix}}_message_part_tsvector" alter column ts_field set compression default;
