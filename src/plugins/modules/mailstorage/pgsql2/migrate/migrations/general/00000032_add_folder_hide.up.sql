alter table sh_fol_folder add column hide boolean not null default false;
