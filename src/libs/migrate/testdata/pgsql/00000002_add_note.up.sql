alter table items add column note text;
insert into items (name, note) values ('first', 'seeded');
