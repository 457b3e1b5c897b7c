-- The boot of the system each delivery mark was committed in (durable::BootId). A mark whose
-- file is neither in tmp nor in cur names a copy that reached cur and was removed since,
-- unless a crash of the system came after the mark and lost both names: only a mark of an
-- earlier boot, or of none known (those made before this column), may name such a copy.
alter table delivery_marks add column boot text;
