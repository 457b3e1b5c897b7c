"""The calendar and address-book pages of the console on the real ostelsrv over HTTP: a JSON
user database with groups, a PostgreSQL domain and a Maildir domain beside it. The
administrator keeps the domain's common calendars and books and the global calendar
settings; mailbox users their own; grants are checked through the DAV service with
python3-caldav."""
import imaplib
import json
import os

import sqlite3
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import harness
from test_console import ADMIN_PASSWORD, Client, ConsolePage
from test_dav_service import NS, curl, propfind_body
from test_json_userdb import put
from test_pg_storage import DOMAIN, PG_ROOT, PW, SOURCE, PgServerCase

MD = "md.test"
SERVER_ERROR = "ошибка сервера"
BOB, ANN, EVE = f"bob@{DOMAIN}", f"ann@{DOMAIN}", f"eve@{DOMAIN}"


class Page(ConsolePage):
    """One answered console page."""

    error = ConsolePage.alert

    def names(self):
        return [tr.xpath("string(./td[1])").strip() for tr in self.main.xpath(".//tbody/tr")]

    def pager(self):
        return self.main.xpath(".//div[contains(@class,'justify-content-center')]"
                               "//input[@type='submit']/@value")

    def forms(self, **fields):
        """The values of every form (its inputs, "uri" its target, "confirm" its question)
        whose fields hold the given values."""
        out = []
        for f in self.doc.xpath("//form[not(@action='/logout')]"):
            values = {i.get("name") or "submit": i.get("value") or ""
                      for i in f.xpath(".//input") if i.get("type") != "text"}
            values["uri"] = f.get("action")
            if f.get("data-confirm") is not None:
                values["confirm"] = f.get("data-confirm")
            if all(values.get(k) == v for k, v in fields.items()):
                out.append(values)
        return out

    def captions(self, **fields):
        return [f["submit"] for f in self.forms(**fields)]


class CalendarServer(PgServerCase):
    ADMIN_PASSWORD = ADMIN_PASSWORD

    @classmethod
    def more_settings(cls, db, udb_dir):
        path = os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob")
        with open(path) as f:
            users = json.load(f)
        for gid, name, members in (("g2", "Zeta", ["u2"]), ("g3", "Alpha", ["u3"])):
            users["Groups"].append({"Gid": gid, "Name": name, "Email": f"{gid}@{DOMAIN}",
                                    "AlternateEmails": None, "MemberGroups": None,
                                    "MemberUsers": members})
        with open(path, "w") as f:
            json.dump(users, f)
        put(db, "MailStorages", [DOMAIN, MD])
        put(db, f"MailStorages|{MD}|PluginName", ["maildirStorage"])
        put(db, f"MailStorages|{MD}|PluginDesc", ["Maildir"])
        put(db, "plugins|2|maildirStorage|mailDomains", [MD])
        put(db, f"plugins|2|maildirStorage|{MD}|MailDirRoot",
            [os.path.join(cls.server.root, "maildir")])
        cls.dav_port = db.execute("select int_value from param_values join names on "
                                  "names.id = name_id where name = 'DAVPortHTTP'").fetchone()[0]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ports(cls.dav_port)
        # The first logins make the storage's tables and the mailboxes.
        for who in (BOB, ANN, EVE):
            with imaplib.IMAP4("127.0.0.1", cls.imap_port, timeout=harness.DEADLINE) as m:
                m.login(who, PW)

    def client(self, who="admin"):
        c = Client(self.server.http_port)
        self.addCleanup(c.conn.close)
        st, _, _ = c.login(who, ADMIN_PASSWORD if who == "admin" else PW)
        self.assertEqual(st, 303)
        c.who = who
        return c

    def post(self, c, action, **form):
        """The page of action: the administrator's in "/ctl" for the domain, a mailbox
        user's (or the administrator's acting for one, with user_email) in "/user_ctl"."""
        uri = "/user_ctl" if c.who != "admin" or "user_email" in form else "/ctl"
        form = {"action": action, **form}
        if uri == "/ctl":
            form.setdefault("mail_domain", DOMAIN)
        st, _, body = c.request("POST", uri, form)
        self.assertEqual(st, 200, form)
        return Page(body.decode())

    def calendars(self, owner):
        """{name: id} of the calendars that owner owns."""
        rows = self.sql("select c.name, c.id from cals_calendars c join cals_calendars_access a "
                        f"on a.cal_id = c.id where a.is_owner and a.access_to = '{owner}'")
        return dict(line.rsplit("|", 1) for line in rows.splitlines())

    def books(self, owner):
        rows = self.sql("select b.name, b.id from books_books b join books_books_access a "
                        f"on a.book_id = b.id where a.is_owner and a.access_to = '{owner}'")
        return dict(line.rsplit("|", 1) for line in rows.splitlines())

    def grants(self, table="cals_calendars_access", key="cal_id", ident=None):
        where = f"where {key} = {ident} and not is_owner" if ident else "where not is_owner"
        return self.sql(f"select access_to, permissions, is_group from {table} {where} "
                        'order by access_to collate "C", is_group')

    def snapshot(self):
        return [self.sql(f"select * from {t} order by 1, 2") for t in
                ("cals_calendars", "cals_calendars_access", "books_books", "books_books_access")]

    def add_calendar(self, c, name, **form):
        form = {"cal_name": name, "ShowFromNWeeks": "2", "ShowToNWeeks": "52",
                "AllowFreebusy": "on", "cal_color": "#007bff", **form}
        return self.post(c, "cals_add_calendar", **form)

    def clear(self):
        for t in ("cals_calendars_access", "cals_calendars", "books_books_access", "books_books"):
            self.sql(f"delete from {t}")


class CalendarPagesTest(CalendarServer):
    def setUp(self):
        self.clear()

    def test_menus_and_domain_choice(self):
        admin, bob = self.client(), self.client(BOB)
        for c, action, form, uri, entries in (
                (admin, "calendars", {}, "/ctl", ["Общие настройки", "Общие календари"]),
                (admin, "books", {}, "/ctl", ["Общие адресные книги"]),
                (bob, "calendars", {}, "/user_ctl", ["Мои календари", "Доступные мне"]),
                (bob, "books", {}, "/user_ctl", ["Мои адресные книги", "Доступные мне"]),
                (admin, "calendars", {"user_email": BOB}, "/user_ctl",
                 ["Мои календари", "Доступные мне"])):
            with self.subTest(who=c.who, action=action, **form):
                page = self.post(c, action, **form)
                entries_got = page.main.xpath(".//ul[@class='list-group']//input[@type='submit']"
                                              "/@value")
                self.assertEqual(entries_got, entries)
                for f in page.forms():
                    self.assertEqual(f["uri"], uri)
                    self.assertEqual(f.get("user_email"), None if uri == "/ctl" else BOB)
        # Only the storages that keep calendars are offered, the first preselected.
        for action, target in (("cals_domains", "cals_my_list"), ("books_domains", "books_my_list")):
            page = self.post(admin, action, mail_domain="")
            self.assertEqual(page.doc.xpath("//select[@name='mail_domain']/option/@value"), [DOMAIN])
            self.assertEqual(page.doc.xpath("//select[@name='mail_domain']/option[@selected]"
                                            "/@value"), [DOMAIN])
            self.assertEqual(len(page.forms(action=target)), 1)
        # The administrator's console has no shared list, the user's no calendar domains.
        for c, action in ((admin, "cals_shared_list"), (bob, "cals_domains")):
            st, r, _ = c.request("POST", "/ctl" if c.who == "admin" else "/user_ctl",
                                 {"action": action})
            self.assertEqual((st, r.getheader("Location")), (303, "/"))

    def test_ownership_is_checked_before_anything_is_read_or_changed(self):
        bob, ann = self.client(BOB), self.client(ANN)
        self.add_calendar(bob, "Bob cal")
        self.post(bob, "books_add_book", book_name="Bob book")
        cal, book = self.calendars(BOB)["Bob cal"], self.books(BOB)["Bob book"]
        for family, key, ident in (("cals", "cal_id", cal), ("books", "book_id", book)):
            for kind, name in (("email", ANN), ("group", "Team")):
                self.post(bob, f"{family}_add_{kind}_access", **{key: ident}, access_to=name,
                          permissions="read")
        before = self.snapshot()
        # Bob sees his own; the refusals below are about ownership, not broken pages.
        page = self.post(bob, "cals_email_access", cal_id=cal, cal_name="Bob cal")
        self.assertEqual(page.names(), [ANN])

        posts = [("cals_update_calendar_page", {}),
                 ("cals_update_calendar", {"cal_name": "taken", "ShowFromNWeeks": "1",
                                           "ShowToNWeeks": "1", "AllowFreebusy": "on",
                                           "cal_color": "#000000"}),
                 ("cals_delete_calendar", {}),
                 ("cals_delete_calendar", {"page": "1"}),
                 ("books_update_book_page", {}),
                 ("books_update_book", {"name": "taken"}),
                 ("books_delete_book", {})]
        for family in ("cals", "books"):
            for kind, name in (("email", ANN), ("group", "Team")):
                posts += [(f"{family}_{kind}_access", {}),
                          (f"{family}_add_{kind}_access", {"access_to": EVE if kind == "email"
                                                           else "Zeta", "permissions": "all"}),
                          (f"{family}_update_{kind}_access_perm",
                           {"access_to": name, "permissions": "all"}),
                          (f"{family}_delete_{kind}_access", {"access_to": name}),
                          (f"{family}_delete_{kind}_access", {"page": "1"}),
                          (f"{family}_delete_{kind}_access", {})]
        admin = self.client()
        for who, extra in ((ann, {}), (admin, {"user_email": ANN})):
            for action, form in posts:
                key, ident = ("cal_id", cal) if action.startswith("cals") else ("book_id", book)
                with self.subTest(who=who.who, action=action, **form):
                    page = self.post(who, action, **{key: ident}, **form, **extra)
                    self.assertEqual(page.error(), SERVER_ERROR)
                    self.assertEqual(self.snapshot(), before)
        # The page and all deletes without an id act on the poster's own list only.
        self.post(ann, "cals_delete_calendar", page="1")
        self.post(ann, "books_delete_book")
        self.assertEqual(self.snapshot(), before)

    def test_deletes_filter_and_pager(self):
        admin, bob = self.client(), self.client(BOB)
        self.add_calendar(bob, "Alpha of bob")
        names = [f"Alpha {i:02}" for i in range(1, 26)] + [f"Beta {i:02}" for i in range(1, 21)]
        for n in names:
            self.add_calendar(admin, n)
        page = self.post(admin, "cals_my_list")
        self.assertEqual((page.title(), page.count(), len(page.names()), page.pager()),
                         ("Общие календари", "Календарей в списке: 45", 20, ["1", "2", "3"]))
        # Twenty matches fit one page, twenty-one do not.
        page = self.post(admin, "cals_my_list", search="BETA")
        self.assertEqual((page.count(), len(page.names()), page.pager()),
                         ("Найдено календарей: 20", 20, []))
        self.assertEqual(page.captions(action="cals_my_list"), ["Искать", "Сбросить фильтр"])
        self.add_calendar(admin, "Beta 21")
        page = self.post(admin, "cals_my_list", search="beta")
        self.assertEqual((page.count(), page.pager()), ("Найдено календарей: 21", ["1", "2"]))
        self.assertEqual({f["page"] for f in page.forms(action="cals_my_list", search="beta")
                          if f["submit"] in "12"}, {"1", "2"})

        # One calendar, from page 2 of a filtered list: the same page and filter come back.
        page = self.post(admin, "cals_my_list", search="alpha", page="2")
        shown = page.names()
        self.assertEqual(len(shown), 5)
        row = page.forms(action="cals_delete_calendar", cal_name=shown[0])[0]
        self.assertEqual((row["page"], row["search"], row["confirm"]),
                         ("2", "alpha", f"Удалить календарь {shown[0]}?"))
        page = self.post(admin, **{k: v for k, v in row.items()
                                   if k not in ("uri", "submit", "confirm")})
        self.assertEqual((page.count(), page.names()), ("Найдено календарей: 24", shown[1:]))
        self.assertNotIn(shown[0], self.calendars("admin"))

        # The page shown under its filter: exactly its rows go.
        page_form = page.forms(action="cals_delete_calendar", submit="Удалить на странице")[0]
        self.assertEqual((page_form["page"], page_form["search"], page_form["confirm"]),
                         ("2", "alpha", "Удалить все календари на странице?"))
        self.assertNotIn("cal_id", page_form)
        page = self.post(admin, **{k: v for k, v in page_form.items()
                                   if k not in ("uri", "submit", "confirm")})
        # Page 2 is past the end now: no rows, a button back to page 1.
        self.assertEqual((page.names(), page.pager()), ([], ["1"]))
        self.assertEqual(self.post(admin, "cals_my_list", search="alpha").count(),
                         "Найдено календарей: 20")
        left = self.calendars("admin")
        self.assertEqual(len(left), 41)
        self.assertFalse(set(shown) & set(left))

        # All of them, whatever the filter shown; bob's stay.
        all_form = self.post(admin, "cals_my_list", search="alpha").forms(
            action="cals_delete_calendar", submit="Удалить все")[0]
        self.assertEqual(all_form["confirm"], "Удалить все календари?")
        self.assertNotIn("page", all_form)
        self.assertNotIn("search", all_form)
        page = self.post(admin, **{k: v for k, v in all_form.items()
                                   if k not in ("uri", "submit", "confirm")})
        self.assertEqual((page.count(), page.names()), ("Календарей в списке: 0", []))
        self.assertEqual(page.captions(action="cals_delete_calendar"), [])
        self.assertEqual(self.calendars("admin"), {})
        self.assertEqual(list(self.calendars(BOB)), ["Alpha of bob"])

    def test_grants_take_two_permissions_and_a_grantee(self):
        admin = self.client()
        self.add_calendar(admin, "Common")
        cal = self.calendars("admin")["Common"]
        ident = {"cal_id": cal, "cal_name": "Common"}
        cases = [
            # action, grantee, permission, granted
            ("cals_add_email_access", ANN, "all", True),
            ("cals_add_email_access", EVE, "read", True),
            ("cals_add_email_access", "carl@example.test", "write", False),
            ("cals_add_email_access", "carl@example.test", "ALL", False),
            ("cals_add_email_access", "carl@example.test", "", False),
            ("cals_add_email_access", "", "read", False),
            ("cals_add_email_access", "   ", "read", False),
            ("cals_add_group_access", "Team", "read", True),
            ("cals_add_group_access", "", "all", False),
            ("cals_add_group_access", "Zeta", "owner", False),
        ]
        for action, to, perm, granted in cases:
            with self.subTest(action=action, to=to, perm=perm):
                before = self.grants(ident=cal)
                page = self.post(admin, action, **ident, access_to=to, permissions=perm)
                if granted:
                    self.assertEqual(page.error(), "")
                    self.assertIn(f"{to}|{perm}|", self.grants(ident=cal))
                else:
                    self.assertEqual(page.error(), SERVER_ERROR)
                    self.assertEqual(self.grants(ident=cal), before)
        want = f"Team|read|t\n{ANN}|all|f\n{EVE}|read|f"
        self.assertEqual(self.grants(ident=cal), want)
        # A grantee that has a grant already, or the owner, changes nothing.
        for action, to in (("cals_add_email_access", ANN), ("cals_add_email_access", "admin"),
                           ("cals_add_group_access", ANN)):
            self.post(admin, action, **ident, access_to=to, permissions="read")
        self.assertEqual(self.grants(ident=cal), want)
        # A permission changes only to one of the two.
        for perm, result in (("read", "read"), ("none", "read"), ("all", "all")):
            self.post(admin, "cals_update_email_access_perm", **ident, access_to=ANN,
                      permissions=perm)
            self.assertIn(f"{ANN}|{result}|f", self.grants(ident=cal))

    def test_access_lists(self):
        admin = self.client()
        self.add_calendar(admin, "Common")
        cal = self.calendars("admin")["Common"]
        ident = {"cal_id": cal, "cal_name": "Common"}
        page = self.post(admin, "cals_group_access", **ident)
        self.assertEqual(page.title(), "Список доступа для групп к календарю \"Common\"")
        self.assertEqual((page.count(), page.names()), ("Групп в списке: 0", []))
        choices = "//select[@name='access_to']/option/@value"
        self.assertEqual(page.doc.xpath(choices), ["Alpha", "Team", "Zeta"])
        page = self.post(admin, "cals_add_group_access", **ident, access_to="Team",
                         permissions="read")
        self.assertEqual(page.names(), ["Team"])
        self.assertEqual(page.doc.xpath(choices), ["Alpha", "Zeta"])
        # The row's select sends its form; the row carries the page and filter shown.
        row = page.forms(action="cals_update_group_access_perm")[0]
        self.assertEqual((row["access_to"], row["page"], row["cal_id"]), ("Team", "1", cal))
        self.assertEqual(page.doc.xpath("//form[@id='form_Team']//select/@onchange"),
                         ["this.form.submit();"])
        self.assertEqual(page.doc.xpath("//form[@id='form_Team']//option[@selected]/@value"),
                         ["read"])
        # Hidden by the filter, Team is offered again.
        page = self.post(admin, "cals_group_access", **ident, search="zz")
        self.assertEqual((page.count(), page.doc.xpath(choices)),
                         ("Найдено групп: 0", ["Alpha", "Team", "Zeta"]))
        for g in ("Alpha", "Zeta"):
            page = self.post(admin, "cals_add_group_access", **ident, access_to=g,
                             permissions="all")
        self.assertEqual(page.doc.xpath(choices), [])
        self.assertEqual(page.captions(action="cals_add_group_access_menu"), [])
        # Revoking one, then the page.
        one = page.forms(action="cals_delete_group_access", access_to="Alpha")[0]
        self.assertEqual(one["confirm"], "Удалить доступ для группы Alpha?")
        page = self.post(admin, **{k: v for k, v in one.items()
                                   if k not in ("uri", "submit", "confirm")})
        self.assertEqual(sorted(page.names()), ["Team", "Zeta"])
        page = self.post(admin, "cals_delete_group_access", **ident, page="1")
        self.assertEqual((page.names(), self.grants(ident=cal)), ([], ""))

        # The add form: its back button drops the offered name.
        page = self.post(admin, "cals_add_email_access_menu", **ident, access_to=ANN)
        self.assertEqual(page.title(), "Добавить email")
        self.assertEqual(page.forms(action="cals_add_email_access")[0]["access_to"], ANN)
        self.assertEqual(page.doc.xpath("//select[@name='permissions']/option/@value"),
                         ["all", "read"])
        back = page.forms(submit="Назад")[0]
        page = self.post(admin, **{k: v for k, v in back.items() if k not in ("uri", "submit")})
        self.assertEqual(page.forms(submit="Добавить")[0].get("access_to"), None)
        self.assertEqual(page.count(), "Адресов email в списке: 0")

    def test_global_settings(self):
        admin = self.client()
        db = os.path.join(self.server.root, "settings", "settingsdb.sqlite3")
        cfg = os.path.join(self.server.root, "cfg.gob") if os.path.exists(
            os.path.join(self.server.root, "cfg.gob")) else None

        def stored():
            conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
            try:
                return tuple(conn.execute(
                    "select coalesce(int_value, bool_value, str_value) from param_values "
                    "join names on names.id = name_id where names.name = ?", (k,)).fetchone()
                    for k in ("ShowFromNWeeks", "ShowToNWeeks", "AllowFreebusy", "CalSenderLP"))
            finally:
                conn.close()

        page = self.post(admin, "cals_settings")
        self.assertEqual(page.title(), "Общие настройки календарей")
        self.assertEqual(page.doc.xpath("//input[@name='CalSenderLP']/@value"), ["calendars"])
        before = stored()
        node = os.stat(self.node_config()).st_ino
        page = self.post(admin, "cals_settings_update", ShowFromNWeeks="7", ShowToNWeeks="x",
                         AllowFreebusy="off", CalSenderLP="notify")
        self.assertEqual(page.error(), SERVER_ERROR)
        self.assertEqual(stored(), ((7,),) + before[1:])
        self.assertEqual(os.stat(self.node_config()).st_ino, node)

        page = self.post(admin, "cals_settings_update", ShowFromNWeeks="3", ShowToNWeeks="9",
                         AllowFreebusy="off", CalSenderLP=" notify ")
        self.assertEqual(page.title(), "Календари")
        self.assertEqual(stored(), ((3,), (9,), (0,), ("notify",)))
        self.assertNotEqual(os.stat(self.node_config()).st_ino, node)
        # The creation form offers the new defaults.
        page = self.post(admin, "cals_add_calendar_page", cal_name="New")
        self.assertEqual([page.doc.xpath(f"//input[@name='{k}']/@value") for k in
                          ("ShowFromNWeeks", "ShowToNWeeks", "AllowFreebusy", "cal_color")],
                         [["3"], ["9"], ["off"], ["#007bff"]])
        self.post(admin, "cals_settings_update", ShowFromNWeeks="2", ShowToNWeeks="52",
                  AllowFreebusy="on", CalSenderLP="")

    def node_config(self):
        for root, _, files in os.walk(self.server.root):
            if "cfg.gob" in files:
                return os.path.join(root, "cfg.gob")
        raise AssertionError("no cfg.gob")

    def test_numbers_and_names(self):
        bob = self.client(BOB)
        odd = '<b>"Q\'&'
        self.add_calendar(bob, odd, ShowFromNWeeks="abc", ShowToNWeeks="1e3")
        cal = self.calendars(BOB)[odd]
        self.assertEqual(self.sql(f"select show_from_n_weeks, show_to_n_weeks from cals_calendars "
                                  f"where id = {cal}"), "0|0")
        page = self.post(bob, "cals_my_list")
        self.assertEqual(page.names(), [odd])
        self.assertNotIn("&amp;amp;", page.text)
        self.assertEqual(page.forms(action="cals_delete_calendar", cal_id=cal)[0]["confirm"],
                         "Удалить календарь <b>Q&?")
        page = self.post(bob, "cals_update_calendar_page", cal_id=cal, cal_name=odd)
        self.assertEqual(page.title(), f'Настройки календаря "{odd}"')
        self.assertEqual(page.doc.xpath("//title/text()")[0].endswith(f'Настройки календаря "{odd}"'),
                         True)
        before = self.snapshot()
        for action, form in (
                ("cals_update_calendar", {"cal_id": cal, "cal_name": "x", "ShowFromNWeeks": "1",
                                          "ShowToNWeeks": "2 weeks", "AllowFreebusy": "on"}),
                ("cals_update_calendar", {"cal_id": cal, "cal_name": "x", "ShowFromNWeeks": "",
                                          "ShowToNWeeks": "2", "AllowFreebusy": "on"}),
                ("cals_update_calendar", {"cal_id": f"{cal}x", "ShowFromNWeeks": "1",
                                          "ShowToNWeeks": "2"}),
                ("cals_update_calendar_page", {"cal_id": ""}),
                ("cals_my_list", {"page": "two"}),
                ("cals_shared_list", {"page": "1.5"}),
                ("cals_delete_calendar", {"cal_id": "abc"}),
                ("cals_delete_calendar", {"page": "x"}),
                ("cals_email_access", {"cal_id": cal, "page": "-"}),
                ("cals_delete_email_access", {"cal_id": cal, "page": "z"}),
                ("books_delete_book", {"book_id": "9x"})):
            with self.subTest(action=action, **form):
                self.assertEqual(self.post(bob, action, **form).error(), SERVER_ERROR)
                self.assertEqual(self.snapshot(), before)
        # A valid update stores every field.
        self.post(bob, "cals_update_calendar", cal_id=cal, cal_name="Renamed", ShowFromNWeeks="4",
                  ShowToNWeeks="+5", AllowFreebusy="On", cal_color="#112233")
        self.assertEqual(self.sql("select name, show_from_n_weeks, show_to_n_weeks, "
                                  f"allow_freebusy, color from cals_calendars where id = {cal}"),
                         "Renamed|4|5|f|#112233")

    def test_user_lists_and_the_administrator_acting_for_a_mailbox(self):
        admin, bob = self.client(), self.client(BOB)
        self.add_calendar(admin, "Common")
        self.post(admin, "cals_add_group_access", cal_id=self.calendars("admin")["Common"],
                  access_to="Team", permissions="read")
        self.add_calendar(bob, "Mine")
        page = self.post(bob, "cals_shared_list")
        self.assertEqual(page.title(), "Доступные мне")
        rows = [[td.text_content().strip() for td in tr.xpath("./td")]
                for tr in page.main.xpath(".//tbody/tr")]
        self.assertEqual(rows, [["Mine", BOB, "Полный"], ["Common", "admin", "Только чтение"]])

        # Books: made at once from the list; the properties form posts the name as "name".
        page = self.post(bob, "books_add_book", book_name="Контакты")
        self.assertEqual((page.title(), page.names()), ("Мои адресные книги", ["Контакты"]))
        book = self.books(BOB)["Контакты"]
        page = self.post(bob, "books_update_book_page", book_id=book, book_name="Контакты")
        self.assertEqual(page.title(), 'Настройки адресной книги "Контакты"')
        self.assertEqual(page.doc.xpath("//input[@name='name']/@value"), ["Контакты"])
        self.post(bob, "books_update_book", book_id=book, name="Адреса")
        self.assertEqual(list(self.books(BOB)), ["Адреса"])

        # The administrator acting for bob stays in bob's console on every form.
        for action, form in (("cals_my_list", {}),
                             ("cals_add_calendar_page", {"cal_name": "For bob"}),
                             ("cals_update_calendar_page", {"cal_id": self.calendars(BOB)["Mine"]}),
                             ("cals_email_access", {"cal_id": self.calendars(BOB)["Mine"]}),
                             ("books_group_access", {"book_id": book})):
            with self.subTest(action=action):
                page = self.post(admin, action, user_email=BOB, **form)
                self.assertEqual(page.error(), "")
                forms = page.forms()
                self.assertTrue(forms)
                for f in forms:
                    self.assertEqual((f["uri"], f.get("user_email")), ("/user_ctl", BOB), f)
        page = self.post(admin, "cals_add_calendar", user_email=BOB, cal_name="For bob",
                         ShowFromNWeeks="1", ShowToNWeeks="2", AllowFreebusy="off",
                         cal_color="#000000")
        self.assertEqual(page.title(), "Мои календари")
        self.assertEqual(sorted(self.calendars(BOB)), ["For bob", "Mine"])
        self.assertEqual(list(self.calendars("admin")), ["Common"])


class CalendarGrantsOverDavTest(CalendarServer):
    """What the console's grants do, as python3-caldav sees a member's calendar home."""

    def setUp(self):
        self.clear()

    def home(self, who):
        """{display name: (owner href, privileges)} of who's calendars."""
        import caldav
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.dav_port}/caldav/{who}/",
                                  username=who, password=PW, timeout=harness.DEADLINE)
        self.addCleanup(client.close)
        names = {urllib.parse.unquote(str(c.url)): c.name
                 for c in client.principal().calendars()}
        raw = client.propfind(f"http://127.0.0.1:{self.dav_port}/caldav/{who}/calendars/",
                              props=propfind_body("owner", "current-user-privilege-set"),
                              depth=1).raw
        out = {}
        for r in ET.fromstring(raw).findall("d:response", NS):
            href = f"http://127.0.0.1:{self.dav_port}{r.find('d:href', NS).text}"
            if href in names:
                privileges = sorted(p.tag.split("}")[1] for p in r.findall(
                    ".//d:current-user-privilege-set/d:privilege/*", NS))
                out[names[href]] = (r.find(".//d:owner/d:href", NS).text, privileges)
        return out

    def test_a_group_grant_its_permission_and_its_revocation(self):
        admin, bob = self.client(), self.client(BOB)
        self.add_calendar(admin, "Общий")
        self.add_calendar(bob, "Личный")
        cal = self.calendars("admin")["Общий"]
        ident = {"cal_id": cal, "cal_name": "Общий"}
        self.assertNotIn("Общий", self.home(BOB))

        self.post(admin, "cals_add_group_access", **ident, access_to="Team", permissions="read")
        owner, privileges = self.home(BOB)["Общий"]
        self.assertEqual(owner, "/caldav/admin/")
        self.assertEqual(privileges, ["read", "read-current-user-privilege-set",
                                      "read-free-busy"])
        # Ann is no member of Team.
        self.assertNotIn("Общий", self.home(ANN))

        self.post(admin, "cals_update_group_access_perm", **ident, access_to="Team",
                  permissions="all")
        self.assertIn("write", self.home(BOB)["Общий"][1])

        self.post(admin, "cals_delete_group_access", **ident, access_to="Team")
        self.assertEqual(set(self.home(BOB)), {"Личный"})

        # A calendar bob deletes in the console leaves his listing.
        mine = self.calendars(BOB)["Личный"]
        self.post(bob, "cals_delete_calendar", cal_id=mine, cal_name="Личный")
        self.assertEqual(self.home(BOB), {})


if __name__ == "__main__":
    unittest.main()
