"""The PostgreSQL mail storage behind the real ostelsrv, driven by imaplib: a JSON user
database and one domain kept by pgStorage in a database of its own on the test server."""
import imaplib
import json
import os
import socket
import sqlite3
import subprocess
import threading
import time
import unittest
import uuid

import harness
from test_json_userdb import put, put_json_source, user

SOURCE = "0123456789abcdef0123456789abcdef"
UDB_ROOT = "plugins|1|jsonFileUserDB"
PG_ROOT = "plugins|2|pgStorage"
DOMAIN = "example.test"
PW = "pw one"
DEFAULTS = {"Archive": "Архив", "Drafts": "Черновики", "Junk": "Спам", "Sent": "Отправленные",
            "Trash": "Корзина"}


def utf7(s):
    """IMAP modified UTF-7 of s."""
    out, buf = [], ""

    def flush():
        nonlocal buf
        if buf:
            b64 = __import__("base64").b64encode(buf.encode("utf-16-be")).decode()
            out.append("&" + b64.rstrip("=").replace("/", ",") + "-")
            buf = ""
    for ch in s:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            buf += ch
    flush()
    return "".join(out)


ROOT = utf7("Общие папки")


def psql(db, sql):
    env = dict(os.environ, PGDATABASE=db)
    return subprocess.run(["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          env=env, check=True, capture_output=True, text=True).stdout.strip()


def names(data):
    """Mailbox names of LIST or LSUB lines, in reply order."""
    out = []
    for line in data:
        if line is None:
            continue
        text = line.decode() if isinstance(line, bytes) else line[0].decode()
        name = text.rsplit(" ", 1)[1] if not text.endswith('"') else text[text.rindex(' "') + 2:-1]
        out.append(name.strip('"'))
    return out


class PgServerCase(harness.TestCase):
    """One server for the class with the domain on a database of its own."""
    ADMIN_PASSWORD = ""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("TEST_PG_HOST"):
            raise unittest.SkipTest("no test PostgreSQL server (TEST_PG_* unset)")
        cls.db = "pg38_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {cls.db}")
        s = harness.Server(debug=True, admin_password=cls.ADMIN_PASSWORD)
        cls.server = s
        db_path = harness.with_sqlite_settings(s)
        udb_dir = os.path.join(s.root, "udb")
        os.makedirs(udb_dir, mode=0o700)
        with open(os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
            json.dump({"Users": [user("u1", "bob@example.test", PW),
                                 user("u2", "ann@example.test", PW),
                                 user("u3", "eve@example.test", PW),
                                 user("u4", "carl@example.test", PW)],
                       "Groups": [{"Gid": "g1", "Name": "Team", "Email": "team@example.test",
                                   "AlternateEmails": None, "MemberGroups": None,
                                   "MemberUsers": ["u1"]}],
                       "Redirects": None}, f)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE])
            put_json_source(db, SOURCE, "local", DOMAIN, udb_dir)
            put(db, f"{UDB_ROOT}|SourceIDs", [SOURCE])
            put(db, "MailStorages", [DOMAIN])
            put(db, f"MailStorages|{DOMAIN}|PluginName", ["pgStorage"])
            put(db, f"MailStorages|{DOMAIN}|PluginDesc", ["PostgreSQL"])
            put(db, f"{PG_ROOT}|mailDomains", [DOMAIN])
            key = f"{PG_ROOT}|{DOMAIN}|"
            for k, v in (("Host", os.environ["TEST_PG_HOST"]), ("MboxesDb", cls.db),
                         ("User", os.environ.get("PGUSER", "postgres")), ("Pass", ""),
                         *DEFAULTS.items()):
                put(db, key + k, [v])
            put(db, key + "Port", [int(os.environ["TEST_PG_PORT"])], "int_value")
            put(db, key + "MaxConn", [10], "int_value")
            put(db, key + "RecoveryEnabled", [0], "bool_value")
            cls.more_settings(db, udb_dir)
            cls.imap_port = db.execute(
                "select int_value from param_values join names on names.id = name_id "
                "where name = 'IMAPListenPort'").fetchone()[0]
        db.close()
        s.start()
        try:
            s.wait_ports(cls.imap_port, s.http_port)
        except RuntimeError:
            s.close()
            raise

    @classmethod
    def more_settings(cls, db, udb_dir):
        """Settings a subclass adds before the server starts."""

    @classmethod
    def tearDownClass(cls):
        rc = cls.server.stop()
        log = cls.server.log()
        cls.server.close()
        psql("postgres", f"DROP DATABASE IF EXISTS {cls.db} WITH (FORCE)")
        assert rc == 0, log

    def sql(self, q):
        return psql(self.db, q)

    def login(self, who="bob@example.test"):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE)
        self.addCleanup(lambda: m.shutdown() if m.state != "LOGOUT" else None)
        self.assertEqual(m.login(who, PW)[0], "OK")
        return m

    def listed(self, m, cmd="list"):
        typ, data = getattr(m, cmd)('""', "*")
        self.assertEqual(typ, "OK", data)
        return names(data)

    def connections(self):
        """Client connections of the server to the domain's database."""
        return int(self.sql("select count(*) from pg_stat_activity where datname = "
                            "current_database() and pid <> pg_backend_pid() and "
                            "backend_type = 'client backend'"))

    def provisioned(self, email):
        prefix = __import__("hashlib").sha1(email.encode()).hexdigest()
        return (self.sql(f"select count(*) from \"{prefix}_flag\""),
                self.sql(f"select count(*) from mailboxes where email = '{email}'"),
                self.sql(f"select count(*) from \"{prefix}_folder\""),
                self.sql("select count(*) from cals_calendars c join cals_calendars_access a "
                         f"on a.cal_id = c.id where a.access_to = '{email}' and a.is_owner"),
                self.sql("select count(*) from books_books b join books_books_access a "
                         f"on a.book_id = b.id where a.access_to = '{email}' and a.is_owner"))


class PgStorageImapTest(PgServerCase):
    def test_first_login_provisions_once(self):
        self.login("ann@example.test").logout()
        self.assertEqual(self.provisioned("ann@example.test"), ("6", "1", "7", "1", "1"))
        self.login("ANN@Example.TEST").logout()
        self.assertEqual(self.provisioned("ann@example.test"), ("6", "1", "7", "1", "1"))
        # Parallel first logins of one mailbox all succeed and make one of everything.
        results = []

        def first():
            try:
                with imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE) as m:
                    results.append(m.login("carl@example.test", PW)[0])
                    m.logout()
            except Exception as e:  # noqa: BLE001 - the failure is what is counted
                results.append(repr(e))
        threads = [threading.Thread(target=first) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, ["OK"] * 6)
        self.assertEqual(self.provisioned("carl@example.test"), ("6", "1", "7", "1", "1"))

    def test_folders_shared_folders_and_subscriptions(self):
        m = self.login()
        defaults = sorted(utf7(v) for v in DEFAULTS.values())
        self.assertEqual(self.listed(m), ["INBOX"] + defaults)
        # Granted to bob's address and to his group: listed once, by readable name; a
        # folder granted to nobody he is stays out.
        self.sql("insert into shared_folder_access(domain, creator, name, email_access) values "
                 f"('{DOMAIN}', 'ann@example.test', 'Zed', ''), "
                 f"('{DOMAIN}', 'ann@example.test', 'Zed', 'bob@example.test'), "
                 f"('{DOMAIN}', 'ann@example.test', '{utf7('Бюджет')}', ''), "
                 f"('{DOMAIN}', 'ann@example.test', 'Other', '')")
        self.sql(f"insert into shared_folder_access(domain, creator, name, group_access) values "
                 f"('{DOMAIN}', 'ann@example.test', 'Zed', 'Team'), "
                 f"('{DOMAIN}', 'ann@example.test', '{utf7('Бюджет')}', 'Team')")
        self.sql("insert into sh_fol_folder(name) values ('Zed'), "
                 f"('{utf7('Бюджет')}'), ('Other')")
        shared = [f"{ROOT}.Zed", f"{ROOT}.{utf7('Бюджет')}"]
        self.assertEqual(self.listed(m), ["INBOX"] + defaults + shared)
        self.assertEqual(sorted(self.listed(m, "lsub")), sorted(["INBOX"] + defaults + shared))
        typ, data = m.select(f'"{ROOT}.Zed"')
        self.assertEqual(typ, "OK", data)
        self.assertEqual(m.select(f'"{ROOT}.Other"')[0], "NO")
        # A revocation counts at the next LIST and SELECT.
        self.sql("delete from shared_folder_access where name = 'Zed' and group_access = 'Team'")
        self.sql("delete from shared_folder_access where name = 'Zed' and "
                 "email_access = 'bob@example.test'")
        self.assertEqual(self.listed(m), ["INBOX"] + defaults + shared[1:])
        self.assertEqual(m.select(f'"{ROOT}.Zed"')[0], "NO")

        # Personal folders; names under the shared root change nothing.
        self.assertEqual(m.create("Work")[0], "OK")
        self.assertEqual(m.rename("Work", "Play")[0], "OK")
        self.assertIn("Play", self.listed(m))
        self.assertNotIn("Work", self.listed(m))
        self.assertEqual(m.delete("Play")[0], "OK")
        self.assertNotIn("Play", self.listed(m))
        before = self.sql("select count(*) from sh_fol_folder")
        self.assertEqual(m.create(f'"{ROOT}.New"')[0], "OK")
        self.assertEqual(self.sql("select count(*) from sh_fol_folder"), before)
        self.assertEqual(self.listed(m), ["INBOX"] + defaults + shared[1:])

        # An unsubscribed default folder comes back with the next session; a shared one
        # stays listed.
        self.assertEqual(m.unsubscribe(f'"{shared[1]}"')[0], "OK")
        self.assertIn(shared[1], self.listed(m, "lsub"))
        prefix = __import__("hashlib").sha1(b"bob@example.test").hexdigest()
        self.sql(f"delete from \"{prefix}_subscription\" where folder_id in "
                 f"(select id from \"{prefix}_folder\" where name = '{utf7('Спам')}')")
        self.assertNotIn(utf7("Спам"), self.listed(m, "lsub"))
        m.logout()
        m = self.login()
        self.assertIn(utf7("Спам"), self.listed(m, "lsub"))
        m.logout()

    def test_select_reports_stable_uidvalidity(self):
        seen = []
        for _ in range(2):
            m = self.login("eve@example.test")
            typ, _ = m.select("INBOX")
            self.assertEqual(typ, "OK")
            seen.append(m.untagged_responses["UIDVALIDITY"][0])
            self.assertEqual(m.untagged_responses["UIDNEXT"], [b"1"])
            self.assertEqual(m.untagged_responses["EXISTS"], [b"0"])
            m.logout()
        self.assertEqual(seen[0], seen[1])

    def test_deregistered_mailbox_fails_and_the_session_goes_on(self):
        m = self.login("ann@example.test")
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.sql("delete from mailboxes where email = 'ann@example.test'")
        # The session answers a storage failure as the server's own (a NO that is not
        # counted against the client) and goes on, after a LIST too.
        for run in (lambda: m.select("INBOX"), lambda: m.create("X"),
                    lambda: m.status("INBOX", "(MESSAGES)"), lambda: m.list('""', "*")):
            typ, data = run()
            self.assertEqual(typ, "NO")
            self.assertIn(b"[UNAVAILABLE]", data[0])
        self.assertEqual(m.capability()[0], "OK")
        self.assertTrue(self.server.wait_log("invalid mailbox"))
        # The server goes on, and the next login registers the mailbox again.
        self.login("ann@example.test").logout()
        self.assertEqual(self.sql("select count(*) from mailboxes where "
                                  "email = 'ann@example.test'"), "1")


if __name__ == "__main__":
    unittest.main()


class PgStoragePassTest(PgServerCase):
    ADMIN_PASSWORD = "Admin pw 1"

    def test_a_new_pass_leaves_no_connection_of_the_previous_one(self):
        from test_console import Client
        c = Client(self.server.http_port)
        c.login("admin", self.ADMIN_PASSWORD)
        # The mailbox work right before the save: the old pass's connections go idle then.
        m = self.login("ann@example.test")
        self.assertEqual(m.select("INBOX")[0], "OK")
        m.logout()
        # The server's connections opened before a time: how many, since when the last one
        # to go idle is, and PostgreSQL's clock as the view is read.
        opened = ("select count(*), extract(epoch from max(state_change)), "
                  "extract(epoch from clock_timestamp()) from pg_stat_activity where "
                  "datname = current_database() and pid <> pg_backend_pid() and "
                  "backend_type = 'client backend' and backend_start <= {}")
        n, idle_since, saved = self.sql(opened.format("clock_timestamp()")).split("|")
        self.assertGreater(int(n), 0)
        c.request("POST", "/ctl", {
            "action": "save_smtp_queue", "new": "true", "queue_type": "sqliteFilesSmtpQueue",
            "plugin_name": "sqliteFilesSmtpQueue",
            "SMTPQueueDir": os.path.join(self.server.root, "queue")})
        c.conn.close()

        # The pools close a connection idle for 10 s, counted from the server's last use of
        # it, which comes after its server process went idle (state_change). So when the old
        # pass's connections are all gone less than 10 s after the last of them went idle,
        # by PostgreSQL's clock, the pass end closed that one, not the idle timer, however
        # long the wait ran (others, idle for longer, may have met their timer first).
        def gone_at():
            left, _, now = self.sql(opened.format(f"to_timestamp({saved})")).split("|")
            return float(now) if left == "0" else None
        at = harness.wait_for(gone_at)
        self.assertIsNotNone(at, "connections of the old pass stay open")
        self.assertLess(at - float(idle_since), 10,
                        "connections of the old pass stayed open until their idle time")
        self.assertIsNotNone(self.server.wait_log(r"Shutting down"), self.server.log())
        self.assertTrue(harness.wait_for(lambda: sum(
            "rpc server started" in line for line in self.server.log()) >= 2), self.server.log())
        self.assertTrue(harness.wait_port(self.imap_port))
        self.login("ann@example.test").logout()
        self.assertGreater(self.connections(), 0)


from test_console_sources import SERVER_ERROR, SourcePagesCase, read_list  # noqa: E402


class PgStorageConsoleTest(SourcePagesCase):
    """The console's storage pages with pgStorage chosen: its form, a save, an edit."""

    def form(self, domain, **extra):
        form = {"action": "add_mail_storage_settings", "idx": "0", "storage_type": "pgStorage",
                "plugin_name": "pgStorage", "mail_domain": domain, "Host": "db.example",
                "Port": "5432", "MboxesDb": "mail", "User": "ostel", "Pass": "Db pw 1",
                "MaxConn": "10", "dfArchive": "Архив", "dfDrafts": "Черновики",
                "dfJunk": "Спам", "dfSent": "Отправленные", "dfTrash": "Корзина",
                "dfSharedRoot": "Общие папки", "RecoveryEnabled": "on",
                "smart_host": "relay:Relay pw@mx.example:2525", "DefaultUserQuota": "100",
                "TrashAdditionalQuota": "10", "QuotaNotifyThreshold": "80"}
        form.update(extra)
        return form

    def test_form_save_and_edit(self):
        page = self.post({"action": "edit_mail_storage", "idx": "0", "storage_type": "pgStorage"})
        self.assertNotIn(SERVER_ERROR, page)
        for label in ("Адрес сервера", "Имя базы данных", "Пароль", "Папка восстановления",
                      "Включить папку восстановления", "Корневая папка общих папок",
                      "Уведомление после заполнения ящика, %"):
            self.assertIn(label, page)
        self.assertIn("__RECOVERY__", page)

        page = self.post(self.form("pg.test"))
        self.assertIn("pg.test", self.storages())
        root = "plugins|2|pgStorage|pg.test|"
        self.assertEqual(read_list(self.db, root + "Pass"), ["Db pw 1"])
        idx = self.storage_idx("pg.test")
        page = self.post({"action": "edit_mail_storage", "idx": idx})
        self.assertNotIn(SERVER_ERROR, page)
        self.assertIn("db.example", page)
        self.assertIn("mx.example:2525", page)
        for secret in ("Db pw 1", "Relay pw", "relay:"):
            self.assertNotIn(secret, page)
        # Saving the form as shown keeps both secrets.
        self.post(self.form("pg.test", action="update_mail_storage_settings", idx=idx, Pass="",
                            smart_host="mx.example:2525", MaxConn="12"))
        self.assertEqual(read_list(self.db, root + "Pass"), ["Db pw 1"])
        self.assertEqual(read_list(self.db, root + "SmartHost|Pass"), ["Relay pw"])
        self.assertEqual(read_list(self.db, root + "MaxConn"), [12])
