create function items_count() returns bigint language sql as $$ select count(*) from items $$;
