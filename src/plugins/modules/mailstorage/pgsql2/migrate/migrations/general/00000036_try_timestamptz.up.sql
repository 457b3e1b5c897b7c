-- A Date field the server cannot read as a time stamp only makes its message miss a
-- sent-date search instead of failing the whole statement.
create or replace function ostel_try_timestamptz(t text) returns timestamptz
language plpgsql stable as $$
begin
  return t::timestamptz;
exception when others then
  return null;
end;
$$;
