begin;
alter table cals_objects_attendees drop constraint cals_objects_attendees_object_id_attendee_key;
alter table cals_objects_attendees drop column object_id;
alter table cals_objects_attendees add column object_uuid text not null;
alter table cals_objects_attendees add column partstat text not null;
alter table cals_objects_attendees add constraint cals_objects_attendees_object_uuid_attendee_unique_idx unique (object_uuid, attendee);
create index cals_objects_attendees_object_uuid_attendee_partstat_idx on cals_objects_attendees(attendee, partstat);
commit;
