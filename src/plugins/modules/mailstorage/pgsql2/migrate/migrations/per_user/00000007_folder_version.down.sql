create index if not exists "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message"(folder_id);
drop index if exists "{{.prefix}}_msg_fid_id_idx";
drop trigger if exists "{{.prefix}}_msg_touch_gone" on "{{.prefix}}_message";
drop trigger if exists "{{.prefix}}_msg_touch_row" on "{{.prefix}}_message";
drop function if exists "{{.prefix}}_folder_touch_gone"();
drop function if exists "{{.prefix}}_folder_touch_row"();
alter table "{{.prefix}}_folder" drop column if exists version_xact;
alter table "{{.prefix}}_folder" drop column if exists version;
