"""The queue console pages of the real ostelsrv over HTTP, on each queue store filled by swaks:
the counts and the three whole-queue actions, the list of entries with its pages, filter and
next tries, and the actions on one entry, on a page of hits and on all hits.

The queue runner is held off (QueueJobTtlMinutes -1 ends each pass before it starts, and local
delivery would go to an LMTP port where nothing listens), so the entries stay as swaks queued
them; the states of failed tries are written into the store's rows."""
import json
import os
import shutil
import sqlite3
import subprocess
import time
import unittest
import uuid

import lxml.html

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase, page_forms, page_main, page_title
from test_json_userdb import put, user
from test_queue_stores import get_int

SOURCE = "0123456789abcdef0123456789abcdef"
USERS = 130
SQLITE = "sqliteFilesSmtpQueue"
PGSQL = "pgsqlSmtpQueue"
# Unique per run: runs of the suite side by side share one test server.
PG_DB = "queue42_console_pages_" + uuid.uuid4().hex[:8]
DEFAULT_SCHEDULE = [300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800]


def local_time(t):
    return time.strftime("%d.%m.%Y %H:%M:%S", time.localtime(t))


def rcpt(i):
    return f"user{i}@example.test"


class QueueServer:
    """One server for the class on the store of a store mixin below, with users user0 ..
    user129 of example.test."""

    STORE = None

    @classmethod
    def setUpClass(cls):
        cls.server = s = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        try:
            db_path = harness.with_sqlite_settings(s, ints={"QueueJobTtlMinutes": -1})
            udb = os.path.join(s.root, "udb")
            os.makedirs(udb, mode=0o700)
            with open(os.path.join(udb, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
                json.dump({"Users": [user(f"u{i}", rcpt(i), "pw") for i in range(USERS)],
                           "Groups": [], "Redirects": []}, f)
            db = sqlite3.connect(db_path)
            with db:
                put(db, "UserDBProviders", [SOURCE])
                for k, v in (("Name", "local"), ("MailDomain", "example.test"),
                             ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON")):
                    put(db, f"UserDBProviders|{SOURCE}|{k}", [v])
                put(db, f"UserDBProviders|{SOURCE}|UseInGal", [0], "bool_value")
                put(db, "plugins|1|jsonFileUserDB|SourceIDs", [SOURCE])
                put(db, f"plugins|1|jsonFileUserDB|{SOURCE}|Dir", [udb])
                put(db, "MailStorages", ["example.test"])
                put(db, "MailStorages|example.test|PluginName", ["maildirStorage"])
                put(db, "MailStorages|example.test|PluginDesc", ["Maildir"])
                put(db, "plugins|2|maildirStorage|mailDomains", ["example.test"])
                put(db, "plugins|2|maildirStorage|example.test|MailDirRoot",
                    [os.path.join(s.root, "maildir")])
                put(db, "ServerName", ["mx.example.test"])
                put(db, "LMTPDelivery", [1], "bool_value")
                put(db, "LMTPHost", ["127.0.0.1"])
                put(db, "LMTPPort", [harness.free_port()], "int_value")
                for check in ("BlockSpfFailedSenders", "CheckGreylist", "CheckDnsbl"):
                    put(db, check, [0], "bool_value")
                put(db, "SmtpQueue", [cls.STORE])
                cls.store_settings(db)
            db.close()
            s.start()
            cls.smtp = get_int(db_path, "SMTPListenPort")
            if not harness.wait_port(cls.smtp) or not harness.wait_port(s.http_port):
                raise RuntimeError(s.log())
        except BaseException:
            s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.proc.poll() is None
        log = cls.server.log()
        cls.server.stop()
        cls.server.close()
        if not alive:
            raise AssertionError("ostelsrv ended:\n" + "\n".join(log[-30:]))

    def swaks(self, sender, rcpts):
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.smtp}", "--from", sender,
                            "--to", ",".join(rcpts)], capture_output=True, text=True,
                            timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)

    def rows(self):
        """{id: (retry_count, last_try_time, sender, rcpt, recv_time)} of the store."""
        return {r[0]: (int(r[1]), int(r[2]), r[3], r[4], int(r[5])) for r in self.sql(
            f"select id, retry_count, last_try_time, sender_email, rcpt_email, recv_time "
            f"from {self.TABLE}")}

    def in_list_order(self):
        rows = self.rows()
        return sorted(rows, key=lambda i: (rows[i][4], i))

    def waiting(self, ids, retries, last_try):
        for i in ids:
            self.sql(f"update {self.TABLE} set retry_count = {int(retries)}, "
                     f"last_try_time = {int(last_try)} where id = '{i}'")


class QueuePages(QueueServer):
    """The tests, run once per store (the subclasses below)."""

    def setUp(self):
        self.clear()
        self.c = self.connect(self.server.http_port)
        st, _, _ = self.c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(st, 303)

    def post(self, sub_action, **form):
        form = {"action": "smtp_queue_ctl", "sub_action": sub_action,
                "PluginName": self.STORE, **form}
        st, _, body = self.c.request("POST", "/ctl", form)
        self.assertEqual(st, 200, form)
        text = body.decode()
        return lxml.html.fromstring(text), text

    main = staticmethod(page_main)
    title = staticmethod(page_title)

    def assertError(self, doc):
        self.assertEqual(self.title(doc), "Ошибка")
        self.assertEqual(self.main(doc).xpath("string(.//div[@role='alert'])").strip(),
                         "ошибка сервера")
        self.assertEqual(self.forms(doc, sub_action="main"), [])

    forms = staticmethod(page_forms)

    def entries(self, doc):
        """(qid, sender, rcpt, added, next try, button captions) of the list's rows."""
        out = []
        for tr in self.main(doc).xpath(".//tbody/tr"):
            cells = [td.text_content().strip() for td in tr.xpath("./td")]
            qids = tr.xpath(".//input[@name='qid']/@value")
            buttons = tr.xpath(".//input[@type='submit']/@value")
            out.append((qids[0], *cells[:4], buttons))
        return out

    def line(self, doc):
        return self.main(doc).xpath("string(.//p[not(contains(@class,'font-weight-bold'))])").strip()

    def pager(self, doc):
        return [f["submit"] for f in self.forms(doc, sub_action="queue_messages")
                if f.get("submit", "").isdigit()]

    # --- the tests ------------------------------------------------------------------------

    def test_main_status_and_whole_queue_actions(self):
        doc, _ = self.post("main")
        self.assertEqual(self.title(doc), "Панель управления очередью SMTP")
        self.assertEqual(len(self.forms(doc, sub_action="status_control", PluginName=self.STORE,
                                        submit="Состояние очереди и управление ею")), 1)
        self.assertEqual(len(self.forms(doc, sub_action="queue_messages", page="1",
                                        submit="Список писем в очереди")), 1)

        self.swaks("ext@outside.test", [rcpt(i) for i in range(5)])
        ids = sorted(self.rows())
        before = self.rows()
        now = int(time.time())
        self.waiting(ids[:1], 1, now)
        self.waiting(ids[1:2], 3, now)

        def counts(doc):
            self.assertEqual(self.title(doc), "Состояние очереди и управление ею")
            return [td.text_content().strip() for td in self.main(doc).xpath(".//tbody//td")]

        doc, _ = self.post("status_control")
        self.assertEqual([th.text_content().strip() for th in self.main(doc).xpath(".//th")],
                         ["Всего", "Новые", "Ожидающие повторную отправку"])
        self.assertEqual(counts(doc), ["5", "3", "2"])
        for action, confirm in (
                ("delete_all_from_queue", "Удалить все письма из очереди?"),
                ("delete_failed_from_queue",
                 "Удалить письма, ожидающие повторной отправки/доставки?"),
                ("force_process_queue", "Письма, ожидающие повторной отправки/доставки, будут "
                                        "обработаны немедленно.")):
            self.assertEqual(len(self.forms(doc, sub_action=action, confirm=confirm)), 1, action)
        self.assertEqual(len(self.forms(doc, sub_action="main", submit="Назад")), 1)

        # Every waiting entry one step back and due now; the new ones untouched.
        doc, _ = self.post("force_process_queue")
        self.assertEqual(counts(doc), ["5", "4", "1"])
        rows = self.rows()
        self.assertEqual(rows[ids[0]][:2], (0, 0))
        self.assertEqual(rows[ids[1]][:2], (2, 0))
        self.assertEqual({i: rows[i] for i in ids[2:]}, {i: before[i] for i in ids[2:]})

        doc, _ = self.post("delete_failed_from_queue")
        self.assertEqual(counts(doc), ["4", "4", "0"])
        self.assertNotIn(ids[1], self.rows())
        self.assertEqual(self.spool_files(), 4)

        doc, _ = self.post("delete_all_from_queue")
        self.assertEqual(counts(doc), ["0", "0", "0"])
        self.assertEqual(self.rows(), {})
        self.assertEqual(self.spool_files(), 0)

    def test_list_pages_and_next_tries(self):
        doc, _ = self.post("queue_messages", page="1")
        self.assertEqual(self.title(doc), "Список писем в очереди SMTP")
        self.assertEqual(self.line(doc), "Всего писем в очереди: 0")
        self.assertEqual((self.entries(doc), self.pager(doc)), ([], []))

        self.swaks("ext@outside.test", [rcpt(i) for i in range(120)])
        ids = self.in_list_order()
        t = 1709647629
        self.waiting(ids[:1], 1, t)
        self.waiting(ids[1:2], 3, t)
        self.waiting(ids[2:3], 12, t)  # past the schedule's end: its last wait
        self.waiting(ids[3:4], 2, 0)  # retried from the console: due now
        want_next = {ids[0]: local_time(t + 300), ids[1]: local_time(t + 1800),
                     ids[2]: local_time(t + 172800), ids[3]: "Немедленно"}

        seen = []
        for page, size in (("1", 50), ("2", 50), ("3", 20)):
            doc, _ = self.post("queue_messages", page=page)
            self.assertEqual(self.line(doc), "Всего писем в очереди: 120")
            self.assertEqual(self.pager(doc), ["1", "2", "3"])
            self.assertEqual(
                self.main(doc).xpath("string(.//input[contains(@class,'btn-secondary')]/@value)"),
                page)
            rows = self.entries(doc)
            self.assertEqual(len(rows), size)
            seen += rows
        # Oldest first, ties in id order; every entry once.
        self.assertEqual([r[0] for r in seen], ids)
        rows = self.rows()
        for qid, sender, to, added, next_try, buttons in seen:
            self.assertEqual((sender, to, added),
                             ("ext@outside.test", rows[qid][3], local_time(rows[qid][4])))
            self.assertEqual(next_try, want_next.get(qid, "Немедленно"), qid)
            self.assertEqual(buttons,
                             ["Обработать", "Удалить"] if rows[qid][0] > 0 else ["Удалить"])

        # Page numbers: below 1 is the first page, past the last an empty table with the bar,
        # none or a malformed one the error block.
        first = [r[0] for r in seen[:50]]
        for page in ("0", "-7", "-9223372036854775808"):
            doc, _ = self.post("queue_messages", page=page)
            self.assertEqual([r[0] for r in self.entries(doc)], first, page)
        for page in ("4", "9223372036854775807"):
            doc, _ = self.post("queue_messages", page=page)
            self.assertEqual((self.line(doc), self.entries(doc), self.pager(doc)),
                             ("Всего писем в очереди: 120", [], ["1", "2", "3"]), page)
        for page in (None, "", "x", "1.0", "99999999999999999999"):
            doc, _ = self.post("queue_messages", **({} if page is None else {"page": page}))
            self.assertError(doc)
        # Every other form of the pages sends a page.
        doc, _ = self.post("queue_messages", page="1")
        for f in self.forms(doc, sub_action="queue_messages"):
            self.assertIn("page", f)

    def test_single_entry_actions(self):
        self.swaks("ext@outside.test", [rcpt(1), rcpt(2)])
        a, b = sorted(self.rows())
        self.waiting([a], 1, int(time.time()))

        doc, _ = self.post("queue_messages", page="1")
        form = self.forms(doc, sub_action="process_item", qid=a)
        self.assertEqual(len(form), 1)
        self.assertEqual(form[0]["confirm"], "Письмо будет обработано немедленно")
        self.assertEqual(self.forms(doc, sub_action="process_item", qid=b), [])
        self.assertEqual(self.forms(doc, sub_action="delete_item", qid=b)[0]["confirm"],
                         "Удалить письмо из очереди?")

        doc, _ = self.post("process_item", qid=a, page="3", search="nothing")
        self.assertEqual(self.line(doc), "Всего писем в очереди: 2")  # page 1, no filter
        row = next(r for r in self.entries(doc) if r[0] == a)
        self.assertEqual((row[4], row[5]), ("Немедленно", ["Удалить"]))
        self.assertEqual(self.rows()[a][:2], (0, 0))

        # A new entry and an unknown id are left as they are.
        before = self.rows()
        for qid in (b, "0" * 32, "'; delete from queue; --"):
            self.post("process_item", qid=qid)
            self.post("delete_item", qid="x" + qid)
        self.assertEqual(self.rows(), before)

        doc, _ = self.post("delete_item", qid=a)
        self.assertEqual([r[0] for r in self.entries(doc)], [b])
        self.assertEqual(list(self.rows()), [b])
        self.assertEqual(self.spool_files(), 1)

    def test_filter_and_actions_on_hits(self):
        self.swaks("Alpha.Sender@one.test", [rcpt(i) for i in range(120)])
        alpha = sorted(self.rows())
        self.swaks("other@two.test", [rcpt(120), rcpt(121), rcpt(122)])
        others = sorted(set(self.rows()) - set(alpha))
        self.waiting(alpha + others, 2, 1709647629)

        doc, _ = self.post("queue_messages", page="1")
        self.assertEqual(self.forms(doc, sub_action="delete_all_search_items"), [])
        self.assertEqual(self.forms(doc, submit="Сбросить фильтр"), [])
        self.assertEqual(len(self.forms(doc, sub_action="queue_messages", page="1", search="",
                                        submit="Искать")), 1)

        # Words in order, letter case ignored, in the sender or the recipient.
        for text, hits in (("ALPHA one", 120), ("one alpha", 0), ("  user12 ", 4),
                           ("two.test", 3), ("user122@", 1), ("nobody", 0)):
            doc, _ = self.post("queue_messages", page="1", search=text)
            self.assertEqual(self.line(doc), f"Найдено писем: {hits}", text)
            # The console trims what is typed.
            self.assertEqual(len(self.forms(doc, sub_action="queue_messages",
                                            search=text.strip(), submit="Искать")), 1)
            self.assertEqual(len(self.forms(doc, submit="Сбросить фильтр", page="1")), 1)
            bulk = self.forms(doc, search=text.strip())
            self.assertEqual(sorted(f["sub_action"] for f in bulk if "confirm" not in f
                                    and f["sub_action"] != "queue_messages"),
                             [] if hits == 0 else sorted(
                                 ["process_all_search_items", "process_page_search_items",
                                  "delete_all_search_items", "delete_page_search_items"]), text)

        search = "alpha ONE"
        doc, _ = self.post("queue_messages", page="2", search=search)
        self.assertEqual(self.pager(doc), ["1", "2", "3"])
        for f in self.forms(doc, sub_action="queue_messages"):
            if f["submit"].isdigit():
                self.assertEqual((f["page"], f["search"]), (f["submit"], search))
        self.assertEqual(self.forms(doc, sub_action="delete_all_search_items")[0].get("page"),
                         None)
        page2 = [r[0] for r in self.entries(doc)]
        self.assertEqual(len(page2), 50)

        # The page the form came from: its waiting hits one step back, nothing else.
        form = self.forms(doc, sub_action="process_page_search_items")[0]
        self.assertEqual((form["page"], form["search"]), ("2", search))
        doc, _ = self.post("process_page_search_items", page="2", search=search)
        self.assertEqual(self.line(doc), "Найдено писем: 120")
        self.assertEqual([r[0] for r in self.entries(doc)], page2)
        rows = self.rows()
        self.assertEqual({i for i in rows if rows[i][0] == 1}, set(page2))

        # All hits, not only the page shown.
        doc, _ = self.post("process_all_search_items", page="3", search=search)
        self.assertEqual(len(self.entries(doc)), 20)
        rows = self.rows()
        self.assertEqual({i: rows[i][0] for i in alpha},
                         {i: 0 if i in page2 else 1 for i in alpha})
        self.assertEqual({rows[i][:2] for i in others}, {(2, 1709647629)})

        doc, _ = self.post("queue_messages", page="3", search=search)
        page3 = [r[0] for r in self.entries(doc)]
        doc, _ = self.post("delete_page_search_items", page="3", search=search)
        self.assertEqual(self.line(doc), "Найдено писем: 100")
        self.assertEqual(sorted(self.rows()), sorted(set(alpha + others) - set(page3)))
        self.assertEqual(self.pager(doc), ["1", "2"])  # back on page 1, filter kept

        doc, _ = self.post("delete_all_search_items", search=search)
        self.assertEqual(self.line(doc), "Найдено писем: 0")
        self.assertEqual(self.forms(doc, sub_action="delete_all_search_items"), [])
        self.assertEqual(len(self.forms(doc, sub_action="queue_messages", search=search,
                                        submit="Искать")), 1)
        self.assertEqual(sorted(self.rows()), others)
        self.assertEqual(self.spool_files(), 3)

    def test_texts_are_escaped_and_unknown_actions(self):
        self.swaks("ext@outside.test", [rcpt(7)])
        (qid,) = self.rows()
        self.sql(f"update {self.TABLE} set sender_email = '<script>alert(1)</script>@x.test', "
                 f"rcpt_email = '\"><b>bold</b>@y.test'")
        for search in ("", "<script>alert(2)</script>", "\"'><i>"):
            doc, text = self.post("queue_messages", page="1", search=search)
            self.assertNotIn("<script>alert", text)
            self.assertNotIn("<b>bold", text)
            self.assertNotIn("<i>", text)
            self.assertEqual(doc.xpath("//script[contains(., 'alert')]"), [])
            self.assertEqual(self.main(doc).xpath(".//b | .//i"), [])
            if search == "":
                self.assertEqual(self.entries(doc)[0][1:3],
                                 ("<script>alert(1)</script>@x.test", "\"><b>bold</b>@y.test"))
            self.assertEqual(doc.xpath("//input[@name='search' and @type='text']/@value"),
                             [search])

        for sub in ("no_such_page", "", "../main"):
            doc, _ = self.post(sub)
            self.assertError(doc)
        st, _, body = self.c.request("POST", "/ctl", {"action": "smtp_queue_ctl",
                                                      "PluginName": self.STORE})
        self.assertEqual(st, 200)
        self.assertError(lxml.html.fromstring(body.decode()))


class SqliteStore:
    STORE = SQLITE
    TABLE = "queue"

    @classmethod
    def store_settings(cls, db):
        cls.qdir = os.path.join(cls.server.root, "queue")
        put(db, f"plugins|3|{SQLITE}|SMTPQueueDir", [cls.qdir])

    def sql(self, q):
        db = sqlite3.connect(os.path.join(self.qdir, "meta", "smtp_queue.sqlite3"),
                             timeout=harness.DEADLINE)
        try:
            with db:
                return db.execute(q).fetchall()
        finally:
            db.close()

    def spool_files(self):
        return len(os.listdir(os.path.join(self.qdir, "spool")))

    def clear(self):
        self.sql("delete from queue")
        spool = os.path.join(self.qdir, "spool")
        for name in os.listdir(spool) if os.path.isdir(spool) else []:
            os.remove(os.path.join(spool, name))


def pg_env():
    return all(os.environ.get(k) for k in ("TEST_PG_HOST", "TEST_PG_PORT", "TEST_PG_USER")) \
        and shutil.which("psql")


class PgsqlStore:
    STORE = PGSQL
    TABLE = "smtp_queue"

    @classmethod
    def psql(cls, q, db="postgres"):
        return subprocess.run(
            ["psql", "-X", "-q", "-tA", "-F", "\t", "-v", "ON_ERROR_STOP=1",
             "-h", os.environ["TEST_PG_HOST"], "-p", os.environ["TEST_PG_PORT"],
             "-U", os.environ["TEST_PG_USER"], "-d", db, "-c", q],
            check=True, capture_output=True, text=True, timeout=harness.DEADLINE).stdout

    @classmethod
    def store_settings(cls, db):
        cls.psql(f"drop database if exists {PG_DB} with (force)")
        cls.psql(f"create database {PG_DB}")
        root = f"plugins|3|{PGSQL}|"
        put(db, root + "Host", [os.environ["TEST_PG_HOST"]])
        put(db, root + "Db", [PG_DB])
        put(db, root + "User", [os.environ["TEST_PG_USER"]])
        put(db, root + "Pass", ["unused by trust"])
        put(db, root + "Port", [int(os.environ["TEST_PG_PORT"])], "int_value")
        put(db, root + "MaxConn", [3], "int_value")
        put(db, root + "MaxQueueItems", [20], "int_value")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.psql(f"drop database if exists {PG_DB} with (force)")

    def sql(self, q):
        out = self.psql(q, PG_DB)
        return [tuple(line.split("\t")) for line in out.splitlines() if line]

    def clear(self):
        self.sql("delete from smtp_queue")

    def spool_files(self):
        # The copies live in the rows: one per entry.
        return int(self.sql("select count(*) from message_payload")[0][0])


class SqliteQueuePagesTest(SqliteStore, QueuePages, ConsoleTestCase):
    pass


@unittest.skipUnless(pg_env(), "needs the test PostgreSQL server (scripts/test-services.sh)")
class PgsqlQueuePagesTest(PgsqlStore, QueuePages, ConsoleTestCase):
    pass


if __name__ == "__main__":
    unittest.main()
