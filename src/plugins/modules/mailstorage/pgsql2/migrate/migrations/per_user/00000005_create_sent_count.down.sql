drop table "{{.prefix}}_daily_sent_msg_count";
