-- A payload is compressed on the intake's path and uncompressed when its delivery reads it:
-- lz4 takes a quarter to a tenth of the default method's time, for a few percent more room on
-- prose. Payloads written before keep their method and stay readable; a server built without
-- lz4 keeps the default.
do $$
begin
  alter table message_payload alter column data set compression lz4;
exception when feature_not_supported then
  null;
end
$$;
