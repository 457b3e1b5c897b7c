alter table cals_objects rename column path to name;
