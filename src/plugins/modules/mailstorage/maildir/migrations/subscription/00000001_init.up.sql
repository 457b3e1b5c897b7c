create table subscription (id integer primary key, folder text not null);
