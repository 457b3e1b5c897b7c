begin;
truncate cals_calendars_objects, cals_objects, cals_raw_objects;
alter table cals_objects drop column raw_object_id;
alter table cals_raw_objects rename column id to object_id;
alter table cals_raw_objects rename to cals_objects_data;
commit;
