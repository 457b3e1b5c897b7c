begin;
create table books_books_access (
  book_id bigint not null,
  domain varchar(255) not null,
  access_to varchar(255) not null,
  is_owner boolean not null,
  permissions varchar(255) not null,
  is_group boolean not null default false,
  constraint books_books_access_book_id_domain_user_key unique (book_id, domain, access_to)
);
create index books_bookss_access_user_idx on books_books_access(domain, access_to);
create index books_bookss_access_book_id_idx on books_books_access(book_id);
commit;
