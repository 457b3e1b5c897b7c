drop trigger if exists "{{.prefix}}_msg_usage_gone" on "{{.prefix}}_message";
drop trigger if exists "{{.prefix}}_msg_usage_row" on "{{.prefix}}_message";
drop function if exists "{{.prefix}}_folder_usage_gone"();
drop function if exists "{{.prefix}}_folder_usage_row"();
alter table "{{.prefix}}_folder" drop column if exists bytes;
alter table "{{.prefix}}_folder" drop column if exists messages;
