"""The shared-folder pages of the console on the real ostelsrv over HTTP: a JSON user
database with a group, two domains kept by pgStorage in one database and a Maildir domain
beside them. Folders are created, listed a level and a page at a time, shared with addresses
and groups, and deleted by the administrator and by mailbox users; what a grant does is seen
through imaplib."""
import os
import unittest

from test_console import ADMIN_PASSWORD, Client, ConsolePage
from test_json_userdb import put
from test_pg_storage import DOMAIN, PG_ROOT, PW, ROOT, PgServerCase, utf7

OTHER = "other.test"
MAILDIR_DOMAIN = "md.test"
SERVER_ERROR = "ошибка сервера"


class Page(ConsolePage):
    """One answered console page."""

    def rows(self):
        """The table's lines: each cell's text, or the captions of the buttons it holds."""
        out = []
        for tr in self.main.xpath(".//tbody/tr"):
            cells = []
            for td in tr.xpath("./td"):
                buttons = td.xpath(".//input[@type='submit']/@value")
                cells.append(buttons[0] if len(buttons) == 1 else
                             tuple(buttons) if buttons else td.text_content().strip())
            out.append(cells)
        return out

    def forms(self, **fields):
        out = []
        for f in self.doc.xpath("//form"):
            values = {i.get("name") or "submit": i.get("value") or ""
                      for i in f.xpath(".//input") if i.get("type") != "text"}
            values["uri"] = f.get("action")
            if f.get("data-confirm") is not None:
                values["confirm"] = f.get("data-confirm")
            if all(values.get(k) == v for k, v in fields.items()):
                out.append(values)
        return out


class SharedFolderServer(PgServerCase):
    ADMIN_PASSWORD = ADMIN_PASSWORD

    @classmethod
    def more_settings(cls, db, udb_dir):
        put(db, "MailStorages", [DOMAIN, MAILDIR_DOMAIN, OTHER])
        put(db, f"{PG_ROOT}|mailDomains", [DOMAIN, OTHER])
        for k, v in (("Host", os.environ["TEST_PG_HOST"]), ("MboxesDb", cls.db),
                     ("User", os.environ.get("PGUSER", "postgres")), ("Pass", "")):
            put(db, f"{PG_ROOT}|{OTHER}|{k}", [v])
        put(db, f"{PG_ROOT}|{OTHER}|Port", [int(os.environ["TEST_PG_PORT"])], "int_value")
        put(db, f"{PG_ROOT}|{OTHER}|MaxConn", [4], "int_value")
        for field, value in (("PluginName", "pgStorage"), ("PluginDesc", "PostgreSQL")):
            put(db, f"MailStorages|{OTHER}|{field}", [value])
        put(db, f"MailStorages|{MAILDIR_DOMAIN}|PluginName", ["maildirStorage"])
        put(db, f"MailStorages|{MAILDIR_DOMAIN}|PluginDesc", ["Maildir"])
        put(db, "plugins|2|maildirStorage|mailDomains", [MAILDIR_DOMAIN])
        put(db, f"plugins|2|maildirStorage|{MAILDIR_DOMAIN}|MailDirRoot",
            [os.path.join(cls.server.root, "maildir")])

    def client(self, who="admin"):
        c = Client(self.server.http_port)
        self.addCleanup(c.conn.close)
        st, _, _ = c.login(who, ADMIN_PASSWORD if who == "admin" else PW)
        self.assertEqual(st, 303)
        return c

    def post(self, c, action, uri=None, **form):
        if uri is None:
            uri = "/user_ctl" if "@" in c_user(c) else "/ctl"
        form = {"action": action, **form}
        if uri == "/ctl":
            form.setdefault("mail_domain", DOMAIN)
        st, _, body = c.request("POST", uri, form)
        self.assertEqual(st, 200, form)
        return Page(body.decode())

    def state(self):
        return (self.sql("select domain, creator, name, group_access, email_access from "
                         "shared_folder_access order by 1, 2, 3, 4, 5"),
                self.sql("select name from sh_fol_folder order by 1"))

    def owner_of(self, name, domain=DOMAIN):
        return self.sql("select creator from shared_folder_access where group_access = '' and "
                        f"email_access = '' and domain = '{domain}' and name = '{name}'")


def c_user(c):
    return getattr(c, "who", "admin")


class SharedFolderPagesTest(SharedFolderServer):
    def user(self, who):
        c = self.client(who)
        c.who = who
        return c

    def test_domain_choice_offers_the_storages_with_shared_folders(self):
        page = self.post(self.client(), "shared_folder_domains", mail_domain="")
        self.assertEqual(page.title(), "Общие папки для домена")
        self.assertEqual(page.doc.xpath("//select[@name='mail_domain']/option/@value"),
                         [DOMAIN, OTHER])
        self.assertEqual(page.doc.xpath("//select[@name='mail_domain']/option[@selected]/@value"),
                         [DOMAIN])
        form = page.forms(action="sf_folder_list")
        self.assertEqual([(f["uri"], f["base_dir"]) for f in form], [("/ctl", "")])

    def test_names_typed_into_the_new_folder_form(self):
        admin, ann, eve = self.client(), self.user("ann@example.test"), self.user("eve@example.test")
        archive, projects = utf7("Архив"), utf7("Проекты")
        self.post(admin, "sf_add_folder", base_dir="", cname="Архив")
        # (session, level, typed name, the title of the access menu that follows, the stored
        # path, its owner)
        made = [(admin, "", "a.b/c", "a_b_c", "a_b_c", "admin"),
                (admin, archive, "Проекты", "Архив :: Проекты", f"{archive}.{projects}", "admin"),
                (ann, archive, "x.y", "Архив :: x_y", f"{archive}.x_y", "ann@example.test"),
                (ann, "", '<b>&"q\'', '<b>&"q\'', '<b>&-"q\'', "ann@example.test")]
        for who, base, typed, title, path, owner in made:
            with self.subTest(typed=typed):
                page = self.post(who, "sf_add_folder", base_dir=base, cname=typed)
                self.assertEqual(page.title(), f"Редактирование папки: {title}")
                self.assertEqual(self.owner_of(path.replace("'", "''")), owner)
                self.assertEqual(page.forms(action="sf_email_access")[0]["dir"],
                                 path.rsplit(".", 1)[-1])
        # Shown once escaped: the browser's text is the typed name.
        page = self.post(ann, "sf_folder_list", base_dir="")
        self.assertNotIn("&amp;lt;", page.text)
        self.assertNotIn("<b>&", page.text)
        self.assertIn(['<b>&"q\'', ("Редактировать доступ", "Удалить")], page.rows())
        self.assertEqual(page.forms(action="sf_delete_folder", dir='<b>&-"q\'')[0]["confirm"],
                         "Удалить папку <b>&q?")

        before = self.state()
        # (session, typed name, message): an existing folder by role, refused names.
        for who, base, typed, message in (
                (admin, archive, "Проекты", 'Папка "Архив :: Проекты" существует.'),
                (ann, archive, "x/y", 'Папка "Архив :: x_y" существует.'),
                (eve, archive, "x_y", 'Папка "Архив :: x_y" создана другим пользователем'),
                (ann, "", "", "Ошибка сервера"),
                (ann, archive, "", "Ошибка сервера"),
                (ann, "", "pipe|name", "Ошибка сервера"),
                (ann, "", "line\u0007bell", "Ошибка сервера"),
                (ann, "a\r\nb", "inject", "Ошибка сервера")):
            with self.subTest(typed=typed, base=base):
                page = self.post(who, "sf_add_folder", base_dir=base, cname=typed)
                self.assertEqual((page.title(), page.alert()), ("Новая общая папка", message))
                if "\r" not in base:
                    self.assertEqual(page.forms(action="sf_add_folder")[0]["base_dir"], base)
        self.assertEqual(self.state(), before)

        # A name the other domain of the database holds is refused by the storage.
        self.post(admin, "sf_add_folder", mail_domain=OTHER, base_dir="", cname="Общий")
        page = self.post(admin, "sf_add_folder", base_dir="", cname="Общий")
        self.assertEqual(page.alert(), "Ошибка сервера")
        self.assertEqual(self.owner_of(utf7("Общий")), "")
        self.assertEqual(self.owner_of(utf7("Общий"), OTHER), "admin")

    def test_levels_as_administrator_and_as_users(self):
        admin, bob, carl = (self.client(), self.user("bob@example.test"),
                            self.user("carl@example.test"))
        self.post(admin, "sf_add_folder", base_dir="", cname="Lv")
        self.post(admin, "sf_add_folder", base_dir="Lv", cname="Dept")
        self.post(bob, "sf_add_folder", base_dir="Lv.Dept", cname="Mine")
        self.post(bob, "sf_add_folder", base_dir="Lv.Hollow.Deep", cname="Deeper")

        page = self.post(admin, "sf_folder_list", base_dir="Lv", search="Lv")
        self.assertEqual(page.title(), "Содержимое папки: Lv")
        self.assertEqual(page.rows(), [["Dept", "admin", ("Редактировать доступ", "Удалить")],
                                       ["Hollow", "bob@example.test",
                                        ("Редактировать доступ", "Удалить")]])
        self.assertEqual(page.count(), "Найдено папок: 4")
        self.assertEqual([f["base_dir"] for f in page.forms(submit="Назад")], [""])
        # bob sees his own folders and the levels that hold them; a level created by someone
        # else is only opened, one that is nobody's folder has its buttons.
        page = self.post(bob, "sf_folder_list", base_dir="")
        self.assertEqual(page.title(), "Содержимое корневой папки")
        self.assertEqual(page.rows(), [["Lv", "Создана другим пользователем"]])
        self.assertEqual(page.forms(submit="Назад"), [])
        page = self.post(bob, "sf_folder_list", base_dir="Lv")
        self.assertEqual(page.rows(), [["Dept", "Создана другим пользователем"],
                                       ["Hollow", ("Редактировать доступ", "Удалить")]])
        self.assertEqual(page.count(), "Папок в списке: 2")
        # Every form of a user's page posts to /user_ctl and carries the acting user.
        forms = page.forms()
        self.assertTrue(forms)
        self.assertEqual({(f["uri"], f.get("user_email")) for f in forms
                          if f["uri"] != "/logout"},
                         {("/user_ctl", "bob@example.test")})
        # The administrator acting for bob stays in bob's console on every page.
        for action, form in (("sf_folder_list", {"base_dir": "Lv"}),
                             ("sf_add_folder_page", {"base_dir": "Lv"}),
                             ("sf_add_folder", {"base_dir": "Lv", "cname": ""}),
                             ("sf_edit_folder", {"base_dir": "Lv", "dir": "Hollow"}),
                             ("sf_email_access", {"base_dir": "Lv", "dir": "Dept"}),
                             ("sf_group_access", {"base_dir": "Lv", "dir": "Dept"})):
            with self.subTest(action=action):
                page = self.post(admin, action, uri="/user_ctl", user_email="bob@example.test",
                                 **form)
                self.assertEqual({(f["uri"], f.get("user_email")) for f in page.forms()
                                  if f["uri"] != "/logout"}, {("/user_ctl", "bob@example.test")})
        page = self.post(admin, "sf_folder_list", uri="/user_ctl",
                         user_email="bob@example.test", base_dir="Lv")
        self.assertEqual(len(page.rows()[0]), 3)
        page = self.post(carl, "sf_folder_list", base_dir="Lv")
        self.assertEqual((page.count(), page.rows()), ("Папок в списке: 0", []))

        # Deleting a folder leaves the folders below it: the row stays for them.
        page = self.post(admin, "sf_delete_folder", base_dir="", dir="Lv", page="1", search="")
        self.assertEqual(self.owner_of("Lv"), "")
        self.assertEqual(self.owner_of("Lv.Dept"), "admin")
        self.assertIn("Lv", [r[0] for r in page.rows()])
        # bob deletes every folder of the level he may: his "Hollow.Deep.Deeper" is no row of
        # this level, and "Dept" is not his.
        self.post(bob, "sf_delete_folder", base_dir="Lv")
        self.assertEqual(self.owner_of("Lv.Dept"), "admin")
        self.assertEqual(self.owner_of("Lv.Dept.Mine"), "bob@example.test")
        self.post(bob, "sf_delete_folder", base_dir="Lv.Dept", page="1")
        self.assertEqual(self.owner_of("Lv.Dept.Mine"), "")
        self.post(admin, "sf_delete_folder", base_dir="Lv", search="Lv")
        self.assertEqual(self.owner_of("Lv.Dept"), "")
        self.assertEqual(self.owner_of("Lv.Hollow.Deep.Deeper"), "bob@example.test")

    def test_pages_of_twenty(self):
        admin = self.client()
        for i in range(21):
            self.post(admin, "sf_add_folder", base_dir="", cname=f"pg{i:02}")
        # (posted page, rows shown, page buttons shown)
        # A page past the last keeps the count of every match, and its pager.
        for posted, rows, pager in (("", 20, True), ("1", 20, True), ("2", 1, True),
                                    ("3", 0, True), ("0", 21, True), ("-3", 21, True)):
            with self.subTest(page=posted):
                page = self.post(admin, "sf_folder_list", base_dir="", search="pg", page=posted)
                self.assertEqual(page.count(), "Найдено папок: 21")
                self.assertEqual(len(page.rows()), rows)
                self.assertEqual(bool(page.forms(submit="2", action="sf_folder_list")), pager)
        page = self.post(admin, "sf_folder_list", base_dir="", search="pg01")
        self.assertEqual((len(page.rows()), page.forms(submit="1")), (1, []))
        # An empty page is page 1 in every form built from the page.
        self.assertEqual(page.forms(submit="Удалить на странице")[0]["page"], "1")

        before = self.state()
        for action in ("sf_folder_list", "sf_delete_folder", "sf_email_access",
                       "sf_delete_email_access", "sf_delete_group_access"):
            with self.subTest(action=action):
                page = self.post(admin, action, base_dir="", dir="pg01", page="x")
                self.assertEqual((page.title(), page.alert()), ("Ошибка", SERVER_ERROR))
        self.assertEqual(self.state(), before)
        # The rows of page 2 go, then every folder under the filter.
        self.post(admin, "sf_delete_folder", base_dir="", search="pg", page="2")
        self.assertEqual(self.sql("select count(*) from shared_folder_access "
                                  "where name like 'pg%'"), "20")
        self.post(admin, "sf_delete_folder", base_dir="", search="pg")
        self.assertEqual(self.sql("select count(*) from shared_folder_access "
                                  "where name like 'pg%'"), "0")

    def test_only_creator_and_administrator_change_a_folder(self):
        ann, eve, admin = (self.user("ann@example.test"), self.user("eve@example.test"),
                           self.client())
        self.post(ann, "sf_add_folder", base_dir="", cname="Guarded")
        self.post(ann, "sf_add_folder", base_dir="Guarded", cname="Inner")
        page = self.post(ann, "sf_add_email_access", base_dir="", dir="Guarded",
                         email="bob@example.test")
        self.assertEqual(page.rows(), [["bob@example.test", "Удалить"]])
        page = self.post(ann, "sf_add_email_access", base_dir="", dir="Guarded",
                         email="carl@example.test")
        page = self.post(ann, "sf_email_access", base_dir="", dir="Guarded", search="BOB")
        self.assertEqual((page.count(), page.rows()),
                         ("Найдено адресов email: 1", [["bob@example.test", "Удалить"]]))
        self.assertEqual(page.forms(submit="Сбросить фильтр")[0].get("search"), None)
        # "Удалить все" under a filter revokes every address, the filtered one or not.
        self.assertEqual(page.forms(submit="Удалить все")[0].get("search"), None)
        self.post(ann, "sf_delete_email_access", base_dir="", dir="Guarded")
        page = self.post(ann, "sf_add_email_access", base_dir="", dir="Guarded",
                         email="bob@example.test")
        self.assertEqual(page.rows(), [["bob@example.test", "Удалить"]])
        page = self.post(ann, "sf_add_group_access", base_dir="", dir="Guarded", group="Team")
        self.assertEqual((page.count(), page.rows()), ("Групп в списке: 1", [["Team", "Удалить"]]))
        self.assertEqual(page.doc.xpath("//select[@name='group']"), [])

        before = self.state()
        posts = [("sf_add_email_access", {"email": "eve@example.test"}),
                 ("sf_add_group_access", {"group": "Team"}),
                 ("sf_delete_email_access", {"email": "bob@example.test"}),
                 ("sf_delete_email_access", {"page": "1"}),
                 ("sf_delete_email_access", {}),
                 ("sf_delete_group_access", {"group": "Team"}),
                 ("sf_delete_group_access", {}),
                 ("sf_delete_folder", {}),
                 ("sf_delete_folder", {"page": "1"})]
        for action, form in posts:
            with self.subTest(action=action, form=form):
                self.post(eve, action, base_dir="", dir="Guarded", **form)
                self.assertEqual(self.state(), before)
        self.post(eve, "sf_delete_folder", base_dir="Guarded", dir="Inner")
        self.post(eve, "sf_delete_folder", base_dir="Guarded")
        self.assertEqual(self.state(), before)
        # Nor does eve see who has access, nor act as ann.
        page = self.post(eve, "sf_email_access", base_dir="", dir="Guarded")
        self.assertEqual((page.count(), page.rows()), ("Адресов email в списке: 0", []))
        st, r, _ = eve.request("POST", "/user_ctl", {"action": "sf_delete_folder",
                                                     "user_email": "ann@example.test",
                                                     "base_dir": "", "dir": "Guarded"})
        self.assertEqual((st, r.getheader("Location")), (303, "/"))
        self.assertEqual(self.state(), before)

        # The administrator may: one entry, then every one of a kind.
        page = self.post(admin, "sf_delete_email_access", base_dir="", dir="Guarded",
                         email="bob@example.test", page="1", search="")
        self.assertEqual(page.count(), "Адресов email в списке: 0")
        page = self.post(admin, "sf_delete_group_access", base_dir="", dir="Guarded")
        self.assertEqual(page.count(), "Групп в списке: 0")
        self.assertEqual(page.doc.xpath("//select[@name='group']/option/@value"), ["Team"])

    def test_access_lists_count_and_filter_on_the_text_itself(self):
        admin = self.client()
        self.post(admin, "sf_add_folder", base_dir="", cname="Wide")
        grantees = ["a_b@example.test", "axb@example.test", "100%@example.test",
                    "back\\slash@example.test"] + [f"m{i:02}@example.test" for i in range(20)]
        for email in grantees:
            self.post(admin, "sf_add_email_access", base_dir="", dir="Wide", email=email)
        page = self.post(admin, "sf_email_access", base_dir="", dir="Wide", page="3")
        self.assertEqual((page.count(), page.rows()), ("Адресов email в списке: 24", []))
        self.assertTrue(page.forms(submit="2", action="sf_email_access"))
        # (filter, the addresses it keeps)
        for search, kept in (("_", ["a_b@example.test"]), ("a_b", ["a_b@example.test"]),
                             ("%", ["100%@example.test"]), ("0%@", ["100%@example.test"]),
                             ("\\", ["back\\slash@example.test"]),
                             ("AXB", ["axb@example.test"])):
            with self.subTest(search=search):
                page = self.post(admin, "sf_email_access", base_dir="", dir="Wide",
                                 search=search)
                self.assertEqual((page.count(), [r[0] for r in page.rows()]),
                                 (f"Найдено адресов email: {len(kept)}", kept))

    def test_a_failing_grant_or_revoke_shows_the_server_error(self):
        admin = self.client()
        self.post(admin, "sf_add_folder", base_dir="", cname="Guarded2")
        self.post(admin, "sf_add_email_access", base_dir="", dir="Guarded2",
                  email="kept@example.test")
        self.sql("create function refuse_row() returns trigger language plpgsql as "
                 "$$ begin raise exception 'refused'; end $$; "
                 "create trigger refuse_insert before insert on shared_folder_access for each "
                 "row when (new.email_access = 'refused@example.test') "
                 "execute function refuse_row(); "
                 "create trigger refuse_delete before delete on shared_folder_access for each "
                 "row when (old.email_access = 'kept@example.test') execute function refuse_row()")
        self.addCleanup(self.sql, "drop function refuse_row() cascade")
        before = self.state()
        for action, form in (("sf_add_email_access", {"email": "refused@example.test"}),
                             ("sf_delete_email_access", {"email": "kept@example.test"}),
                             ("sf_delete_email_access", {})):
            with self.subTest(action=action, form=form):
                page = self.post(admin, action, base_dir="", dir="Guarded2", **form)
                self.assertEqual((page.title(), page.alert()), ("Ошибка", SERVER_ERROR))
                self.assertEqual(self.state(), before)

    def test_bulk_delete_and_revoke_show_a_listing_that_fails(self):
        """"Delete all" works through the listing of the level or of the folder's entries: when
        that listing fails, the page says so instead of reporting that nothing was there."""
        admin = self.client()
        self.post(admin, "sf_add_folder", base_dir="", cname="Listed")
        self.post(admin, "sf_add_email_access", base_dir="", dir="Listed", email="a@example.test")
        self.post(admin, "sf_add_group_access", base_dir="", dir="Listed", group="Team")
        before = self.state()
        # Every statement on the table fails, as in an outage; the administrator's right to
        # change the folder needs no statement.
        self.sql("alter table shared_folder_access rename to shared_folder_access_away")
        self.addCleanup(self.sql, "alter table if exists shared_folder_access_away "
                                  "rename to shared_folder_access")
        for action, form in (("sf_delete_folder", {}),
                             ("sf_delete_email_access", {"dir": "Listed"}),
                             ("sf_delete_group_access", {"dir": "Listed"})):
            with self.subTest(action=action):
                page = self.post(admin, action, base_dir="", **form)
                self.assertEqual((page.title(), page.alert()), ("Ошибка", SERVER_ERROR))
        self.sql("alter table shared_folder_access_away rename to shared_folder_access")
        self.assertEqual(self.state(), before)

    def test_bulk_delete_and_revoke_go_on_past_a_refused_row(self):
        admin = self.client()
        for name in ("A", "B", "C"):
            self.post(admin, "sf_add_folder", base_dir="Bulk", cname=name)
        self.post(admin, "sf_add_folder", base_dir="", cname="Bulk2")
        for email in ("a@example.test", "b@example.test", "c@example.test"):
            self.post(admin, "sf_add_email_access", base_dir="", dir="Bulk2", email=email)
        # The first row of each listing is refused.
        self.sql("create function refuse_first() returns trigger language plpgsql as "
                 "$$ begin raise exception 'refused'; end $$; "
                 "create trigger refuse_first before delete on shared_folder_access for each "
                 "row when (old.name = 'Bulk.A' or old.email_access = 'a@example.test') "
                 "execute function refuse_first()")
        self.addCleanup(self.sql, "drop function refuse_first() cascade")

        page = self.post(admin, "sf_delete_folder", base_dir="Bulk")
        self.assertEqual((page.title(), page.alert()), ("Ошибка", SERVER_ERROR))
        self.assertEqual([self.owner_of(f"Bulk.{n}") for n in "ABC"], ["admin", "", ""])
        page = self.post(admin, "sf_delete_email_access", base_dir="", dir="Bulk2")
        self.assertEqual((page.title(), page.alert()), ("Ошибка", SERVER_ERROR))
        self.assertEqual(self.sql("select email_access from shared_folder_access where "
                                  "name = 'Bulk2' and email_access <> ''"), "a@example.test")


class SharedFolderImapTest(SharedFolderServer):
    def test_grants_show_in_the_grantees_list(self):
        admin = self.client()
        self.post(admin, "sf_add_folder", base_dir="", cname="Команда")
        team = utf7("Команда")
        self.post(admin, "sf_add_folder", base_dir=team, cname="Notes")

        def listed(who):
            m = self.login(who)
            shared = [n for n in self.listed(m) if n.startswith(ROOT + ".")]
            opened = {n: m.select(f'"{n}"')[0] for n in shared}
            m.logout()
            return opened

        self.assertEqual(listed("bob@example.test"), {})
        # bob through his group, carl by address; eve neither.
        self.post(admin, "sf_add_group_access", base_dir="", dir=team, group="Team")
        self.post(admin, "sf_add_email_access", base_dir=team, dir="Notes",
                  email="carl@example.test")
        self.assertEqual(listed("bob@example.test"), {f"{ROOT}.{team}": "OK"})
        self.assertEqual(listed("carl@example.test"), {f"{ROOT}.{team}.Notes": "OK"})
        self.assertEqual(listed("eve@example.test"), {})

        self.post(admin, "sf_delete_group_access", base_dir="", dir=team, group="Team")
        self.post(admin, "sf_delete_email_access", base_dir=team, dir="Notes")
        self.assertEqual(listed("bob@example.test"), {})
        self.assertEqual(listed("carl@example.test"), {})


if __name__ == "__main__":
    unittest.main()
