-- A body is compressed on the delivery's path and uncompressed at every FETCH of it: lz4 takes
-- a quarter to a tenth of the default method's time, for a few percent more room on prose.
-- Bodies stored before keep their method and stay readable; a server built without lz4 keeps
-- the default.
do $$
begin
  alter table "{{.prefix}}_message_payload" alter column data set compression lz4;
exception when feature_not_supported then
  null;
end
$$;
