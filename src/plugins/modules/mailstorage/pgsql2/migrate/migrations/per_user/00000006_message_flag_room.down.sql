alter table "{{.prefix}}_message_flag" reset (fillfactor);
