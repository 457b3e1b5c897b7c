drop function items_count();
