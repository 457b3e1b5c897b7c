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

import lxml.html

from test_console import ADMIN_PASSWORD, Client
from test_dav_service import NS, curl, propfind_body
from test_json_userdb import put
from test_pg_storage import DOMAIN, PG_ROOT, PW, SOURCE, PgServerCase

MD = "md.test"
SERVER_ERROR = "ошибка сервера"
BOB, ANN, EVE = f"bob@{DOMAIN}", f"ann@{DOMAIN}", f"eve@{DOMAIN}"


class Page:
    """One answered console page."""

    def __init__(self, text):
        self.text = text
        self.doc = lxml.html.fromstring(text)
        self.main = self.doc.xpath("//div[contains(@class,'col py-3')]")[0]

    def title(self):
        return self.main.xpath("string(.//p[contains(@class,'font-weight-bold')])").strip()

    def count(self):
        return self.main.xpath("string(.//p[not(@class)])").strip()

    def error(self):
        return self.main.xpath("string(.//div[contains(@class,'alert')])").strip()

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
            with imaplib.IMAP4("127.0.0.1", cls.imap_port, timeout=20) as m:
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
                        "order by 1, 3")

    def snapshot(self):
        return [self.sql(f"select * from {t} order by 1, 2") for t in
                ("cals_calendars", "cals_calendars_access", "books_books", "books_books_access")]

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


if __name__ == "__main__":
    unittest.main()
