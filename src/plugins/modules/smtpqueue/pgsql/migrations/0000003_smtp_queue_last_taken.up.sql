begin;

alter table smtp_queue add column if not exists last_taken timestamptz not null default timestamptz 'epoch';
create index if not exists idx_smtp_queue_last_taken on smtp_queue using brin (last_taken);

commit;
