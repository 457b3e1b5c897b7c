create index cals_objects_start_idx on cals_objects(start);
