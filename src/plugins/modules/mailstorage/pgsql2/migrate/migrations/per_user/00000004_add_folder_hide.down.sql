alter table "{{.prefix}}_folder" drop column hide;
