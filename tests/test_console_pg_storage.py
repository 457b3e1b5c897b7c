"""The PostgreSQL storage's console pages on the real ostelsrv over HTTP: the mailbox list of a
domain with its counts, sizes and quotas, pages and filter; the deletion of mailboxes and the
emptying of recovery folders; and the export of a mailbox into a Maildir tree."""
import hashlib
import imaplib
import mailbox
import os
import shlex
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import lxml.html

import harness
from test_console import ADMIN_PASSWORD, Client, page_forms, page_main, page_title
from test_json_userdb import put
from test_pg_storage import DEFAULTS, DOMAIN, PG_ROOT, PgServerCase, utf7

KEY = f"{PG_ROOT}|{DOMAIN}|"
SERVER_ERROR = "ошибка сервера"


def prefix(email):
    return hashlib.sha1(email.encode()).hexdigest()


def mutt_subjects(folder):
    """The Subject lines of every message mutt shows in a Maildir folder. Now and then the
    keys pushed to mutt lose its tags, and it pipes only the message under the cursor (seen
    on a loaded machine with a finished folder and no server at all): a run that pipes fewer
    messages than the folder has files is made again, twice at most. The folder does not
    change in between, so a message mutt cannot show is missing from every run."""
    files = sum(len(os.listdir(os.path.join(folder, d))) for d in ("cur", "new"))
    for _ in range(3):
        subjects = mutt_run(folder)
        if len(subjects) >= files:
            break
    return subjects


def mutt_run(folder):
    """The Subject lines of the messages one run of mutt pipes out of a Maildir folder, every
    one tagged (mutt needs a terminal: script gives it one)."""
    out = folder + ".mutt-out"
    keys = (f"<tag-pattern>~A<enter><tag-prefix><pipe-message>cat >> {shlex.quote(out)}<enter>"
            "<quit>")
    cmd = ["mutt", "-n", "-F", "/dev/null", "-R", "-f", folder,
           "-e", "set pipe_split=yes; set wait_key=no", "-e", f"push '{keys}'"]
    subprocess.run(["script", "-qec", shlex.join(cmd), "/dev/null"], env=dict(
        os.environ, TERM="xterm"), capture_output=True, timeout=harness.DEADLINE, check=True)
    if not os.path.exists(out):
        return []
    with open(out) as f:
        subjects = sorted(l.split(": ", 1)[1].strip() for l in f if l.startswith("Subject: "))
    os.remove(out)
    return subjects


def message(subject, size=0):
    return (f"From: a@b.test\r\nSubject: {subject}\r\nMessage-ID: <{subject}@b.test>\r\n\r\n"
            + "x" * size + "\r\n").encode()


class PgStoragePagesTest(PgServerCase):
    ADMIN_PASSWORD = ADMIN_PASSWORD

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        db = sqlite3.connect(os.path.join(cls.server.root, "settings", "settingsdb.sqlite3"))
        with db:
            put(db, KEY + "DefaultUserQuota", [2], "int_value")
            # Expunged messages go to the recovery folder, which the folder list then shows.
            put(db, KEY + "RecoveryEnabled", [1], "bool_value")
        db.close()

    def setUp(self):
        self.c = Client(self.server.http_port)
        self.addCleanup(self.c.conn.close)
        st, _, _ = self.c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(st, 303)

    def post(self, sub_action, **form):
        form = {"action": "mailstor_ctl", "sub_action": sub_action, "PluginName": "pgStorage",
                "MailDomain": DOMAIN, **form}
        st, _, body = self.c.request("POST", "/ctl", form)
        self.assertEqual(st, 200, form)
        text = body.decode()
        return lxml.html.fromstring(text), text

    main = staticmethod(page_main)

    def export_page(self, done):
        """The text of carl's export page once done(text) holds (or at the deadline)."""
        texts = [""]

        def shown():
            texts[0] = self.post("page_export_mailbox", email="carl@example.test")[1]
            return done(texts[0])

        harness.wait_for(shown, interval=0.3)
        return texts[0]
    title = staticmethod(page_title)

    forms = staticmethod(page_forms)

    def table(self, doc):
        return [[td.text_content().strip() for td in tr.xpath("./td")][:7]
                for tr in self.main(doc).xpath(".//tbody/tr")]

    def line(self, doc):
        return self.main(doc).xpath(
            "string(.//p[not(contains(@class,'font-weight-bold'))])").strip()

    def fill(self, who, folders):
        """Logs who in (provisioning the mailbox) and appends the messages of folders
        ({name: [(flags, bytes)]})."""
        m = self.login(who)
        for name, msgs in folders.items():
            if name != "INBOX":
                m.create(name)
            for flags, raw in msgs:
                self.assertEqual(m.append(name, flags, None, raw)[0], "OK")
        m.logout()

    def tables_of(self, email):
        return int(self.sql(f"select count(*) from pg_tables where tablename like "
                            f"'{prefix(email)}%'"))

    def test_list_delete_and_clear(self):
        self.post("delete_mailbox")  # every mailbox of the domain, as "Удалить все" posts it
        self.fill("bob@example.test", {"INBOX": [(None, message("a", 1048576))]})
        self.fill("ann@example.test", {"INBOX": [(None, message("b")), (None, message("c")),
                                                 (r"(\Deleted)", message("d", 1048576))]})
        self.fill("eve@example.test", {"INBOX": [(r"(\Deleted)", message("e", 2097152))]})
        for who in ("ann", "eve"):
            m = self.login(f"{who}@example.test")
            m.select("INBOX")
            self.assertEqual(m.expunge()[0], "OK")
            m.logout()

        doc, _ = self.post("main")
        self.assertEqual(self.title(doc), "Панель управления почтовым хранилищем")
        self.assertEqual(len(self.forms(doc, sub_action="mailboxes", page="1",
                                        MailDomain=DOMAIN)), 1)

        # No page: the first, and its forms carry page 1.
        doc, _ = self.post("mailboxes")
        self.assertEqual(self.title(doc), f"Почтовые ящики домена {DOMAIN}")
        self.assertEqual(self.line(doc), "Почтовых ящиков в списке: 3")
        rows = self.table(doc)
        self.assertEqual([r[0] for r in rows],
                         ["ann@example.test", "bob@example.test", "eve@example.test"])
        bob = rows[1]
        self.assertEqual(bob[1], "1")
        self.assertRegex(bob[2], r"^1\.0\d MB$")
        # No quota of its own: the domain's default of 2 MB.
        self.assertEqual(bob[3:7], ["2 MB", "50%", "0.00 MB", prefix("bob@example.test")])
        self.assertEqual(rows[0][1:6], ["2", "0.00 MB", "2 MB", "0%", "1.00 MB"])
        self.assertEqual(rows[2][1:6], ["0", "0.00 MB", "2 MB", "0%", "2.00 MB"])
        self.assertEqual(self.forms(doc, sub_action="delete_mailbox", email="bob@example.test",
                                    page="1", search="")[0]["confirm"],
                         "Удалить ящик bob@example.test?")
        bulk = [(f["submit"], f.get("page")) for f in self.forms(doc, MailDomain=DOMAIN)
                if f.get("sub_action") in ("delete_mailbox", "clear_recovery")
                and "email" not in f]
        self.assertEqual(sorted(bulk), sorted([("Очистить RECOVERY на странице", "1"),
                                               ("Очистить все RECOVERY", None),
                                               ("Удалить на странице", "1"),
                                               ("Удалить все", None)]))
        for page in ("x", "1.5", "99999999999999999999"):
            doc, _ = self.post("mailboxes", page=page)
            self.assertIn(SERVER_ERROR, self.main(doc).text_content())

        # Recovery folders emptied: one mailbox's, then all of them while a filter is shown.
        doc, _ = self.post("clear_recovery", email="ann@example.test", page="1", search="")
        self.assertEqual([r[5] for r in self.table(doc)], ["0.00 MB", "0.00 MB", "2.00 MB"])
        self.assertEqual([r[1] for r in self.table(doc)], ["2", "1", "0"])
        doc, _ = self.post("clear_recovery", search="ann")
        self.assertEqual([r[0] for r in self.table(doc)], ["ann@example.test"])
        doc, _ = self.post("mailboxes")
        self.assertEqual([r[5] for r in self.table(doc)], ["0.00 MB"] * 3)

        # The filter, and a page past the last.
        doc, _ = self.post("mailboxes", page="1", search="AN")
        self.assertEqual((self.line(doc), [r[0] for r in self.table(doc)]),
                         ("Найдено почтовых ящиков: 1", ["ann@example.test"]))
        self.assertEqual(len(self.forms(doc, submit="Сбросить фильтр")), 1)
        doc, text = self.post("mailboxes", page="1", search="<script>alert(1)</script>")
        self.assertNotIn("<script>alert", text)
        self.assertEqual(doc.xpath("//input[@name='search' and @type='text']/@value"),
                         ["<script>alert(1)</script>"])
        doc, _ = self.post("mailboxes", page="5")
        self.assertEqual((self.line(doc), self.table(doc)), ("Почтовых ящиков в списке: 0", []))
        self.assertEqual(self.forms(doc, submit="Удалить все"), [])

        # One mailbox deleted: every table of its prefix and its row; an open session fails;
        # its next login provisions it empty. Another domain's address changes nothing.
        m = self.login("ann@example.test")
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.assertGreater(self.tables_of("ann@example.test"), 0)
        doc, _ = self.post("delete_mailbox", email="ann@example.test", page="1", search="")
        self.assertEqual([r[0] for r in self.table(doc)],
                         ["bob@example.test", "eve@example.test"])
        self.assertEqual(self.tables_of("ann@example.test"), 0)
        self.assertEqual(self.sql("select count(*) from mailboxes where "
                                  "email = 'ann@example.test'"), "0")
        try:
            typ, data = m.select("INBOX")
        except (imaplib.IMAP4.error, imaplib.IMAP4.abort):
            pass
        else:
            self.assertEqual(typ, "NO", data)
        m = self.login("ann@example.test")
        self.assertEqual(m.select("INBOX"), ("OK", [b"0"]))
        m.logout()
        self.post("delete_mailbox", email="bob@other.test")
        self.assertEqual(self.tables_of("bob@example.test") > 0, True)

        # "Удалить все" while a filter is shown: every mailbox of the domain.
        doc, _ = self.post("delete_mailbox", search="bob")
        self.assertEqual(self.sql("select count(*) from mailboxes"), "0")
        for who in ("bob", "ann", "eve"):
            self.assertEqual(self.tables_of(f"{who}@example.test"), 0, who)

    def test_export(self):
        self.fill("carl@example.test", {
            "INBOX": [(r"(\Seen \Flagged)", message("one")), (None, message("two"))],
            "Work": [(r"(\Answered)", message("three"))],
            "Work.Sub": []})
        target = tempfile.mkdtemp(prefix="ostel-export-")
        self.addCleanup(__import__("shutil").rmtree, target, True)
        tree = os.path.join(target, "carl")

        doc, _ = self.post("page_export_mailbox", email="carl@example.test", page="2",
                           search="c")
        self.assertEqual(self.title(doc), "Экспорт ящика carl@example.test")
        self.assertEqual(len(self.forms(doc, sub_action="mailboxes", page="2", search="c",
                                        submit="Назад")), 1)
        for bad in ("relative/dir", "/tmp/../etc", "/tmp/a\x01b"):
            doc, _ = self.post("export_mailbox", email="carl@example.test", target_folder=bad)
            self.assertIn(SERVER_ERROR, self.main(doc).text_content())
        # Another domain's mailbox is never exported from this domain's page.
        doc, _ = self.post("export_mailbox", email="carl@other.test", target_folder=tree)
        self.assertIn(SERVER_ERROR, self.main(doc).text_content())
        self.assertFalse(os.path.exists(tree))

        self.post("export_mailbox", email="carl@example.test", target_folder=tree)
        text = self.export_page(lambda t: "Выгрузка завершена" in t or "alert-danger" in t)
        self.assertIn("Выгрузка завершена", text)

        md = os.path.join(tree, ".maildir")
        # Every own folder, the default ones included, in modified UTF-7.
        self.assertEqual(sorted(d for d in os.listdir(md) if d.startswith(".")),
                         sorted(["." + utf7(n) for n in DEFAULTS.values()] +
                                [".Work", ".Work.Sub"]))
        for dirpath, dirs, files in os.walk(tree):
            if dirpath != target:
                self.assertEqual(os.stat(dirpath).st_mode & 0o777, 0o700, dirpath)
            for f in files:
                self.assertEqual(os.stat(os.path.join(dirpath, f)).st_mode & 0o777, 0o600)
        box = mailbox.Maildir(md, factory=None, create=False)
        got = sorted((m["Subject"], m.get_flags()) for m in box)
        self.assertEqual(got, [("one", "FS"), ("two", "")])
        self.assertRegex(sorted(os.listdir(os.path.join(md, "cur")))[0],
                         r"^\d+\.0-[0-9a-f]{32}:2,(FS)?$")
        work = box.get_folder("Work")
        self.assertEqual([(m["Subject"], m.get_flags()) for m in work], [("three", "R")])
        self.assertEqual(len(box.get_folder("Work.Sub")), 0)
        if shutil.which("mutt") and shutil.which("script"):
            self.assertEqual(mutt_subjects(md), ["one", "two"])
            self.assertEqual(mutt_subjects(os.path.join(md, ".Work")), ["three"])

        # A stored folder name that would lead out of the tree fails the job, and nothing
        # is written, outside or in.
        self.sql(f"update \"{prefix('carl@example.test')}_folder\" "
                 "set name = 'x/../../../escape' where name = 'Work'")
        second = os.path.join(target, "second")
        self.post("export_mailbox", email="carl@example.test", target_folder=second)
        text = self.export_page(lambda t: "alert-" in t)
        self.assertIn("Возникла ошибка в процессе выгрузки", text)
        self.assertEqual(os.listdir(second), [])
        self.assertEqual(sorted(os.listdir(target)), ["carl", "second"])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(target), "escape")))


if __name__ == "__main__":
    unittest.main()
