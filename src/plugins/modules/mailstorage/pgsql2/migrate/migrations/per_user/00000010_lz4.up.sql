-- A body and its text's search vector are compressed on the delivery's path, the body
-- uncompressed at every FETCH of it and the vector at every SEARCH of the text: lz4 takes a
-- quarter to a tenth of the default method's time, for a few percent more room on prose.
-- Rows stored before keep their method and stay readable; a server built without lz4 keeps
-- the default.
do $$
begin
  alter table "{{.prefix}}_message_payload" alter column data set compression lz4;
  alter table "{{.prefix}}_message_part_tsvector" alter column ts_field set compression lz4;
exception when feature_not_supported then
  null;
end
$$;
