-- The shared folders' bodies and text vectors are compressed as every mailbox's own are (its
-- per-mailbox migration 10).
do $$
begin
  alter table "sh_fol_message_payload" alter column data set compression lz4;
  alter table "sh_fol_message_part_tsvector" alter column ts_field set compression lz4;
exception when feature_not_supported then
  null;
end
$$;
