drop table if exists "{{.prefix}}_delivery_mark";
