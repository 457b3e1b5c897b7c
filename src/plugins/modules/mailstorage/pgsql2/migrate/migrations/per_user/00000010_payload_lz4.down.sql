alter table "{{.prefix}}_message_payload" alter column data set compression default;
