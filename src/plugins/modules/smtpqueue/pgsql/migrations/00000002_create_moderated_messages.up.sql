begin;

create table moderated_messages (
  id bigserial primary key,
  sender text not null
);

commit;
