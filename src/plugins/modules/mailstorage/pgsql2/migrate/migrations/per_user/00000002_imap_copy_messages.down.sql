-- Kept for the history of the set; nothing calls it.
create or replace function "{{.prefix}}_imap_copy_messages"(src_uid bigint, dst_folder text, usage_size integer, quota integer, trash_quota integer, trash_name text)
returns integer as $$
begin
  return 0;
end;
$$ language plpgsql;
