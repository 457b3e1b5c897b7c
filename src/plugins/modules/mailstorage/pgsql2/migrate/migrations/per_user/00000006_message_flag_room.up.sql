-- STORE rewrites the flag rows of a whole folder at once. Room left on each page lets the
-- new row versions stay beside the old ones (no index entries to add), which made a STORE
-- over 10,000 messages take two thirds of the time.
alter table "{{.prefix}}_message_flag" set (fillfactor = 50);
