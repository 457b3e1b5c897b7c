"""The access-list, ban, DKIM key and migration pages of the real ostelsrv over HTTP, on the
SMTP intake's fixture (a JSON user database, a Maildir domain, the SQLite queue) with the
access lists switched on: paging and its bad input, sender case, escaping, a real ban lifted
only with the console's Origin, the refusals of the DKIM save, and one SMTP check with swaks
of what the pages stored."""
import html
import http.client
import os
import re
import shutil
import sqlite3
import subprocess
import unittest
import urllib.parse

import harness
import test_smtp_intake
from test_console import ConsoleTestCase
from test_json_userdb import put

ADMIN_PASSWORD = "Acl pages 1"
SERVER_ERROR = "ошибка сервера"
SWAKS_IP = "127.0.0.2"
# Banned in this order, which is not the sorted one.
BANNED = ("127.0.0.4", "127.0.0.3")
MAILDIR = test_smtp_intake.MAILDIR


class Console:
    """A logged-in administrator's keep-alive connection from a chosen loopback address."""

    def __init__(self, port, source="127.0.0.1"):
        self.origin = f"http://127.0.0.1:{port}"
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=harness.DEADLINE,
                                               source_address=(source, 0))
        self.cookie = None

    def request(self, path, form, origin=True):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if origin:
            headers["Origin"] = self.origin
        if self.cookie:
            headers["Cookie"] = "ostelCtlSession=" + self.cookie
        self.conn.request("POST", path, body=urllib.parse.urlencode(form), headers=headers)
        r = self.conn.getresponse()
        body = r.read().decode()
        c = r.getheader("Set-Cookie")
        if c and c.startswith("ostelCtlSession="):
            self.cookie = c.split(";", 1)[0].split("=", 1)[1]
        return r.status, r, body

    def login(self, password):
        st, r, _ = self.request("/login", {"username": "admin", "password": password, "rurl": "/"})
        return r.getheader("Location")

    def post(self, form, origin=True):
        st, _, body = self.request("/ctl", form, origin)
        return st, body


def content(page):
    """The content column of a console page, without the menus."""
    m = re.search(r'<div class="col py-3">(.*)</footer>', page, re.S)
    return m.group(1) if m else page


def raw_cells(page):
    """The first cell of each body row of the content's table, as written."""
    return re.findall(r'<tr>\s*<td class="col-3">\s*([^<]*?)\s*</td>', content(page))


def cells(page):
    return [html.unescape(x) for x in raw_cells(page)]


def count_line(page):
    m = re.search(r'<p style="text-align: center;[^"]*">\s*([^<]*?)\s*</p>', page)
    return m and m.group(1)


def has_paginator(page):
    return "justify-content-center" in page


class AclFixture(ConsoleTestCase):
    """The intake's server with the access lists and migration mode on, no trusted host and
    a second local domain."""
    admin_password = ADMIN_PASSWORD

    @classmethod
    def setUpClass(cls):
        test_smtp_intake.SmtpIntakeTest.setUpClass.__func__(cls)
        cls.db_path = os.path.join(cls.server.root, "settings", "settingsdb.sqlite3")
        db = sqlite3.connect(cls.db_path)
        with db:
            put(db, "SmtpAcl", [1], "bool_value")
            put(db, "MigrationMode", [1], "bool_value")
            # No trusted host: every client meets the sender checks.
            put(db, "FullallowedHosts", [])
            put(db, "MailStorages", ["example.test", "second.test"])
            put(db, "MailStorages|second.test|PluginName", ["maildirStorage"])
            put(db, "MailStorages|second.test|PluginDesc", ["Maildir"])
            put(db, f"{MAILDIR}|mailDomains", ["example.test", "second.test"])
            put(db, f"{MAILDIR}|second.test|MailDirRoot",
                [os.path.join(cls.server.root, "maildir2")])
        db.close()

    @classmethod
    def tearDownClass(cls):
        test_smtp_intake.SmtpIntakeTest.tearDownClass.__func__(cls)

    def stored(self, key):
        db = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True)
        try:
            return [v for (v,) in db.execute(
                "select str_value from param_values join names on names.id = name_id "
                "where names.name = ? order by seq", (key,))]
        finally:
            db.close()

    def ban(self, ip):
        """Failed console logins from ip until it is banned."""
        c = Console(self.server.http_port, ip)
        self.addCleanup(c.conn.close)
        for _ in range(2):
            self.assertEqual(c.login("wrong"), "/login")
        self.assertIsNotNone(self.server.wait_log(rf"Client IP {re.escape(ip)} banned\."))


class AclConsoleTest(AclFixture):
    def setUp(self):
        self.c = self.admin()
        for action in ("unwhitelist_ip", "unblacklist_ip", "unwhitelist_sender",
                       "unblacklist_sender"):
            self.assertEqual(self.c.post({"action": action, "page": ""})[0], 200)

    def admin(self, source="127.0.0.1"):
        c = Console(self.server.http_port, source)
        self.addCleanup(c.conn.close)
        self.assertEqual(c.login(ADMIN_PASSWORD), "/")
        return c

    def page(self, form):
        st, body = self.c.post(form)
        self.assertEqual(st, 200, form)
        return body

    def test_paging_of_a_list_and_of_its_removal(self):
        ips = [f"10.0.0.{i}" for i in range(1, 22)]
        for ip in ips[:20]:
            self.page({"action": "blacklist_ip", "ip": ip})
        order = sorted(ips)
        body = self.page({"action": "ips_blacklist"})
        self.assertEqual(cells(body), sorted(ips[:20]))
        self.assertFalse(has_paginator(body))
        self.page({"action": "blacklist_ip", "ip": ips[20]})
        # page -> (count line, first cells, paginator)
        cases = {
            "": (21, order[:20], True),
            "1": (21, order[:20], True),
            "2": (21, order[20:], True),
            "0": (21, order, True),
            "-4": (21, order[:20], True),
            "3": (21, [], True),
        }
        for page, (total, first, paginator) in cases.items():
            body = self.page({"action": "ips_blacklist", "page": page})
            self.assertEqual(count_line(body), f"IP серверов отправителей в списке: {total}", page)
            self.assertEqual(cells(body), first, page)
            self.assertEqual(has_paginator(body), paginator, page)
            self.assertEqual("Удалить на странице" in body, bool(first), page)
        for form in ({"action": "ips_blacklist", "page": "x"},
                     {"action": "ips_blacklist", "page": "1.5"},
                     {"action": "unblacklist_ip", "page": "two"},
                     {"action": "unblacklist_ip", "page": "+-1"},
                     {"action": "unblacklist_ip", "page": "-1"},
                     {"action": "unblacklist_ip", "page": "-1", "ip": order[0]}):
            body = self.page(form)
            if form["page"].startswith("-"):
                self.assertEqual(count_line(body), "IP серверов отправителей в списке: 21", form)
            else:
                self.assertIn(SERVER_ERROR, body, form)
            self.assertEqual(sorted(self.stored("smtp_blacklist|ip")), order, form)

        # The filter finds without regard to case; removing its page 2 keeps the filter.
        body = self.page({"action": "ips_blacklist", "search": "0.0.1"})
        matching = [ip for ip in order if "0.0.1" in ip]
        self.assertEqual(count_line(body), f"Найдено IP серверов отправителей: {len(matching)}")
        self.assertEqual(cells(body), matching)
        self.assertIn("Сбросить фильтр", body)
        body = self.page({"action": "unblacklist_ip", "search": "0.0.1", "page": "1"})
        self.assertEqual(count_line(body), "Найдено IP серверов отправителей: 0")
        self.assertEqual(sorted(self.stored("smtp_blacklist|ip")),
                         [ip for ip in order if "0.0.1" not in ip])
        # The row button: one entry, then the list at page 1 without a filter.
        body = self.page({"action": "unblacklist_ip", "ip": "10.0.0.2"})
        self.assertEqual(count_line(body), f"IP серверов отправителей в списке: {21 - len(matching) - 1}")
        # "Удалить все" of a filtered page posts no filter: every entry goes.
        body = self.page({"action": "ips_blacklist", "search": "10.0.0.3"})
        remove_all = body.split("Удалить все IP серверов отправителей?")[1].split("</form>")[0]
        self.assertEqual(re.findall(r'name="(\w+)" type="hidden" value="([^"]*)"', remove_all),
                         [("action", "unblacklist_ip"), ("page", "")])
        body = self.page({"action": "unblacklist_ip", "page": ""})
        self.assertEqual(count_line(body), "IP серверов отправителей в списке: 0")
        self.assertEqual(cells(body), [])
        self.assertEqual(self.stored("smtp_blacklist|ip"), [])

    def test_entries_move_between_lists_and_senders_are_lower_cased(self):
        self.page({"action": "whitelist_sender", "email": "Bob@Example.TEST"})
        self.assertEqual(self.stored("smtp_whitelist|sender"), ["bob@example.test"])
        body = self.page({"action": "blacklist_sender", "email": "BOB@example.test"})
        self.page({"action": "blacklist_sender", "email": "bob@EXAMPLE.test"})
        self.page({"action": "blacklist_sender", "email": ""})
        self.assertEqual(self.stored("smtp_whitelist|sender"), [])
        self.assertEqual(self.stored("smtp_blacklist|sender"), ["bob@example.test"])
        self.assertEqual(cells(self.page({"action": "senders_blacklist", "search": "BOB"})),
                         ["bob@example.test"])
        self.page({"action": "unblacklist_sender", "email": "BoB@EXAMPLE.TEST"})
        self.assertEqual(self.stored("smtp_blacklist|sender"), [])
        # IP entries stay as typed and go only by their exact text.
        self.page({"action": "whitelist_ip", "ip": "FE80::1"})
        self.page({"action": "unwhitelist_ip", "ip": "fe80::1"})
        self.assertEqual(self.stored("smtp_whitelist|ip"), ["FE80::1"])
        self.page({"action": "blacklist_ip", "ip": "FE80::1"})
        self.assertEqual(self.stored("smtp_whitelist|ip"), [])
        self.assertEqual(self.stored("smtp_blacklist|ip"), ["FE80::1"])

    def test_pages_answer_with_the_access_lists_switched_off(self):
        def switch(on):
            db = sqlite3.connect(self.db_path)
            with db:
                put(db, "SmtpAcl", [on], "bool_value")
            db.close()

        switch(0)
        self.addCleanup(switch, 1)
        body = self.page({"action": "whitelist_sender", "email": "a@b.test"})
        self.assertNotIn('value="senders_whitelist"', body.split('id="menu"')[1].split("border-top")[0])
        self.assertEqual(cells(body), ["a@b.test"])

    def test_entries_and_filters_are_shown_escaped(self):
        hostile = "<b>\"x'</b>"
        self.page({"action": "blacklist_ip", "ip": hostile})
        self.assertEqual(self.stored("smtp_blacklist|ip"), [hostile])
        body = self.page({"action": "ips_blacklist", "search": hostile})
        escaped = "&lt;b&gt;&#34;x&#39;&lt;/b&gt;"
        self.assertNotIn("<b>", content(body))
        self.assertEqual(raw_cells(body), [escaped])
        self.assertIn(f'name="ip" type="hidden" value="{escaped}"', body)  # the row button
        self.assertIn(f'value="{escaped}"', body.split("Фильтр")[1])       # the filter field
        self.assertEqual(count_line(body), "Найдено IP серверов отправителей: 1")

    def test_real_bans_listed_filtered_and_lifted_only_with_origin(self):
        for ip in BANNED:
            self.ban(ip)
        body = self.page({"action": "banned_ips"})
        self.assertEqual(cells(body), list(BANNED))
        self.assertEqual(count_line(body), "Заблокированных IP в списке: 2")
        body = self.page({"action": "banned_ips", "search": ".3"})
        self.assertEqual((cells(body), count_line(body)), ([BANNED[1]], "Найдено заблокированных IP: 1"))
        st, _ = self.c.post({"action": "unban_ip", "ip": BANNED[0]}, origin=False)
        self.assertEqual(st, 403)
        self.assertEqual(self.stored("security|banned"), list(BANNED))
        body = self.page({"action": "unban_ip", "ip": BANNED[0], "search": ".3", "page": "1"})
        self.assertEqual(cells(body), [BANNED[1]])
        self.assertEqual(count_line(body), "Заблокированных IP в списке: 1")
        self.page({"action": "unban_ip", "page": ""})
        self.assertEqual(self.stored("security|banned"), [])

    def test_dkim_save_refusals_and_the_private_key_kept_out(self):
        good = {"action": "save_dkim_key", "mail_domain": "second.test", "selector": "s1",
                "bits": "1024"}
        refused = [dict(good, selector=s) for s in ("a|b", "", ".x", "a..b", "x.", "a b")]
        refused += [dict(good, mail_domain=d) for d in ("foreign.test", "", "../second.test")]
        refused += [dict(good, bits=b) for b in ("512", "abc", "", "8192", "1024.0")]
        for form in refused:
            body = self.page(form)
            self.assertIn(SERVER_ERROR, body, form)
        self.assertEqual(self.stored("dkim|second.test|dnsTxt"), [])
        # The registry's spelling decides where the key goes.
        body = self.page(dict(good, mail_domain="SECOND.Test", selector="mail-2.a"))
        [txt] = self.stored("dkim|second.test|dnsTxt")
        self.assertTrue(txt.startswith("mail-2.a._domainkey.second.test.\tIN\tTXT\t"), txt)
        self.assertIn(txt.split("p=")[1][:40], body)
        self.assertIn("Добавить ключ DKIM", body)  # example.test has none yet
        form = self.page({"action": "dkim_genkey", "mail_domain": "second.test"})
        self.assertIn('value="mail-2.a"', form)
        self.assertIn(SERVER_ERROR, self.page({"action": "dkim_genkey", "mail_domain": "example.test"}))
        r = subprocess.run([harness.OSTELCTL, "dump"], env=dict(os.environ, HOME=self.server.home),
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        pem = self.stored("dkim|second.test|privateKeyPem")[0]
        secret = pem.splitlines()[1]
        for where, text in (("page", body + form), ("log", "\n".join(self.server.log())),
                            ("dump", r.stdout + r.stderr)):
            self.assertNotIn("PRIVATE KEY", text, where)
            self.assertNotIn(secret, text, where)
        self.page({"action": "delete_dkim_key", "mail_domain": "second.test"})
        self.assertEqual(self.stored("dkim|second.test|dnsTxt"), [])

    def test_migration_pages_refuse_what_they_cannot_show(self):
        db = sqlite3.connect(self.db_path)
        with db:
            put(db, "MigrationMode", [0], "bool_value")
        body = self.page({"action": "migration"})
        self.assertIn("Режим миграции выключен", body)
        with db:
            put(db, "MigrationMode", [1], "bool_value")
        db.close()
        self.assertIn("Нет настроенных параметров миграции", self.page({"action": "migration"}))
        self.assertIn(SERVER_ERROR, self.page({"action": "migration_edit",
                                               "mail_domain": "example.test"}))
        for domain in ("example.test", "second.test"):
            self.page({"action": "migration_save", "mail_domain": domain, "add": "true",
                       "virtual_domain": "v-" + domain, "other_servers": "old.test:25"})
        body = self.page({"action": "migration"})
        self.assertNotIn("Добавить домен", body)
        self.assertIn(SERVER_ERROR, self.page({"action": "migration_edit", "add": "true"}))
        for domain in ("example.test", "second.test"):
            self.page({"action": "migration_delete", "mail_domain": domain})
        self.assertIn("Нет настроенных параметров миграции", self.page({"action": "migration"}))

    @unittest.skipUnless(shutil.which("swaks"), "needs swaks")
    def test_black_listed_client_refused_and_white_listed_passes(self):
        def send():
            return subprocess.run(
                ["swaks", "--server", f"127.0.0.1:{self.port}", "--local-interface", SWAKS_IP,
                 "--from", "joe@spam.test", "--to", "bob@example.test", "--helo", "client.test",
                 "--header", "Subject: acl", "--body", "hello"],
                capture_output=True, text=True, timeout=harness.DEADLINE)

        self.page({"action": "blacklist_sender", "email": "*@spam.test"})
        self.page({"action": "blacklist_ip", "ip": SWAKS_IP})
        r = send()
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertRegex(r.stdout, r"<\*\* 5\d\d")
        self.page({"action": "whitelist_ip", "ip": "127.0.0.0/29"})
        self.page({"action": "whitelist_ip", "ip": SWAKS_IP})
        self.assertEqual(self.stored("smtp_blacklist|ip"), [])
        r = send()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"<-  250 Mail queued with id")


if __name__ == "__main__":
    unittest.main()
