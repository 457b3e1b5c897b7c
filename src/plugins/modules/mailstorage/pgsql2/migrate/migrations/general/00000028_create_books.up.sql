create table books_books (
  id bigserial constraint books_books_pkey primary key,
  name text not null,
  updated_at timestamp with time zone not null default now()
);
