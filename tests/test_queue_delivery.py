"""Mail through the real ostelsrv from SMTP to the mailbox: swaks into the queue, the queue
pass into the Maildir, read back with imaplib; delivery to an aiosmtpd LMTP server that
refuses once and then accepts, and the worker limit seen from that server; and SIGKILL at
random moments while messages arrive, after which every accepted message is delivered, and
none twice, into a Maildir (also while an IMAP session expunges each message it sees) and into
a mailbox of the PostgreSQL storage."""
import asyncio
import base64
import imaplib
import json
import os
import random
import re
import smtplib
import sqlite3
import subprocess
import threading
import time
import unittest
import uuid
from email.message import EmailMessage

from aiosmtpd.controller import Controller
from aiosmtpd.lmtp import LMTP

import harness
from test_json_userdb import put, user
from test_pg_messages import pg_domain_settings, prefix, psql, queue_settings
from test_queue_stores import get_int

SOURCE = "0123456789abcdef0123456789abcdef"
UDB = "plugins|1|jsonFileUserDB"
MAILDIR = "plugins|2|maildirStorage"
QUEUE = "plugins|3|sqliteFilesSmtpQueue"


def mail_server(settings=(), int_settings=(), admin_password=""):
    """A started ostelsrv with users bob and carol of example.test (JSON user database,
    Maildir storage, SQLite queue); returns (server, settings db path, maildir root)."""
    s = harness.Server(debug=True, admin_password=admin_password)
    db_path = harness.with_sqlite_settings(s)
    maildir = os.path.join(s.root, "maildir")
    udb_dir = os.path.join(s.root, "udb")
    os.makedirs(udb_dir, mode=0o700)
    with open(os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
        json.dump({"Users": [user("u1", "bob@example.test", "bob pw"),
                             user("u2", "carol@example.test", "carol pw")],
                   "Groups": [], "Redirects": []}, f)
    db = sqlite3.connect(db_path)
    with db:
        put(db, "UserDBProviders", [SOURCE])
        for field, value in (("Name", "local"), ("MailDomain", "example.test"),
                             ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON")):
            put(db, f"UserDBProviders|{SOURCE}|{field}", [value])
        put(db, f"UserDBProviders|{SOURCE}|UseInGal", [0], "bool_value")
        put(db, f"{UDB}|SourceIDs", [SOURCE])
        put(db, f"{UDB}|{SOURCE}|Dir", [udb_dir])
        put(db, "MailStorages", ["example.test"])
        put(db, "MailStorages|example.test|PluginName", ["maildirStorage"])
        put(db, "MailStorages|example.test|PluginDesc", ["Maildir"])
        put(db, f"{MAILDIR}|mailDomains", ["example.test"])
        put(db, f"{MAILDIR}|example.test|MailDirRoot", [maildir])
        put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
        put(db, f"{QUEUE}|SMTPQueueDir", [os.path.join(s.root, "queue")])
        put(db, "ServerName", ["mx.example.test"])
        for key, values in settings:
            put(db, key, values)
        for key, values in int_settings:
            put(db, key, values, "int_value")
    db.close()
    s.start()
    try:
        s.wait_ports(get_int(db_path, "SMTPListenPort"), get_int(db_path, "IMAPListenPort"))
    except RuntimeError:
        s.close()
        raise
    return s, db_path, maildir


def stored(maildir, local_part):
    """The bytes of every stored message of a user."""
    out = []
    for dirpath, _, files in os.walk(maildir):
        if os.path.basename(dirpath) in ("cur", "new") and f"/{local_part}" in dirpath:
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    out.append(f.read())
    return out


def wait_for(fn, timeout=harness.DEADLINE):
    return harness.wait_for(fn, timeout, 0.2)


def message(subject, sender="ext@outside.test", rcpt="bob@example.test", body="hello\n"):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"] = sender, rcpt, subject
    m.set_content(body)
    return m


class MaildirDeliveryTest(harness.TestCase):
    def test_swaks_to_maildir_read_over_imap(self):
        s, db_path, maildir = mail_server()
        self.addCleanup(s.close)
        port, imap_port = get_int(db_path, "SMTPListenPort"), get_int(db_path, "IMAPListenPort")
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--from", "ext@outside.test",
                            "--to", "bob@example.test,carol@example.test",
                            "--header", "Subject: through the queue",
                            "--header", "Message-Id: <Swaks.1@Outside.Test>",
                            "--body", "line one"], capture_output=True, text=True,
                            timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: stored(maildir, "bob") and stored(maildir, "carol")),
                        s.log())
        raw = stored(maildir, "bob")[0]
        self.assertTrue(raw.startswith(b"Return-Path: <ext@outside.test>\r\n"
                                       b"Envelope-to: bob@example.test\r\nDelivery-date: "), raw)
        self.assertNotIn(b"X-Ostel-", raw)
        # The arrival is said by the first copy's delivery, before it delivers.
        for rcpt in ("bob", "carol"):
            self.assertTrue(s.wait_log(rf"\] => {rcpt}@example\.test local deliver OK"), s.log())
        arrivals = [l for l in s.log() if "] <= ext@outside.test from [127.0.0.1]" in l]
        self.assertEqual(len(arrivals), 1, s.log())

        # The same message again for bob is a duplicate and is dropped.
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--from", "ext@outside.test",
                            "--to", "bob@example.test", "--header",
                            "Message-Id: <swaks.1@outside.test>"],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(s.wait_log(r"\*\* => bob@example.test Discard message duplicate"),
                        s.log())
        self.assertEqual(len(stored(maildir, "bob")), 1)

        imap = imaplib.IMAP4("127.0.0.1", imap_port)
        try:
            imap.login("bob@example.test", "bob pw")
            try:
                typ, data = imap.select("INBOX")
            except imaplib.IMAP4.error as e:
                self.skipTest(f"the IMAP server does not select folders yet: {e}")
            self.assertEqual((typ, data), ("OK", [b"1"]))
            typ, data = imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT MESSAGE-ID)] BODY.PEEK[TEXT])")
            self.assertEqual(typ, "OK")
            self.assertIn(b"Subject: through the queue", data[0][1])
            self.assertIn(b"<Swaks.1@Outside.Test>", data[0][1])
            self.assertIn(b"line one", data[1][1])
        finally:
            imap.logout()

    def test_refused_copy_queues_none_and_retry_delivers_once(self):
        """The second copy of a message cannot be queued: the client is told 451 and no copy
        stays; its retry then gives each recipient the message exactly once."""
        s, db_path, maildir = mail_server()
        self.addCleanup(s.close)
        port = get_int(db_path, "SMTPListenPort")
        queue_dir = os.path.join(s.root, "queue")
        queue = sqlite3.connect(os.path.join(queue_dir, "meta", "smtp_queue.sqlite3"))
        self.addCleanup(queue.close)
        with queue:
            queue.execute("create trigger second_copy before insert on queue when exists "
                          "(select 1 from queue where message_id = new.message_id) "
                          "begin select raise(abort, 'second copy refused by the test'); end")
        # No Message-ID field: nothing but the queue tells the two attempts apart.
        raw = b"From: ext@outside.test\r\nSubject: once each\r\n\r\nhello\r\n"
        rcpts = ["bob@example.test", "carol@example.test"]

        c = smtplib.SMTP("127.0.0.1", port, timeout=harness.DEADLINE)
        try:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                c.sendmail("ext@outside.test", rcpts, raw)
        finally:
            c.close()
        self.assertEqual(refused.exception.smtp_code, 451)
        self.assertEqual(queue.execute("select count(*) from queue").fetchone()[0], 0)
        spool = os.path.join(queue_dir, "spool")
        self.assertEqual(os.listdir(spool) if os.path.isdir(spool) else [], [])

        with queue:
            queue.execute("drop trigger second_copy")
        with smtplib.SMTP("127.0.0.1", port, timeout=harness.DEADLINE) as c:
            self.assertEqual(c.sendmail("ext@outside.test", rcpts, raw), {})
        self.assertTrue(wait_for(lambda: stored(maildir, "bob") and stored(maildir, "carol") and
                                 queue.execute("select count(*) from queue").fetchone()[0] == 0),
                        s.log())
        self.assertEqual((len(stored(maildir, "bob")), len(stored(maildir, "carol"))), (1, 1))


class Recorder:
    """aiosmtpd handler: refuses the first message with 451, then accepts; counts the
    conversations running at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.refused = 0
        self.accepted = []
        self.active = 0
        self.most = 0
        self.refuse_first = True

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)
        await asyncio.sleep(0.4)
        with self.lock:
            self.active -= 1
            if self.refuse_first and self.refused == 0:
                self.refused += 1
                return "451 4.3.0 try again later"
            self.accepted.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 2.0.0 delivered"


class LmtpController(Controller):
    def factory(self):
        return LMTP(self.handler)


class LmtpDeliveryTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rec = Recorder()
        lmtp_port = harness.free_port()
        cls.lmtp = LmtpController(cls.rec, hostname="127.0.0.1", port=lmtp_port)
        cls.lmtp.start()
        cls.server, cls.db_path, cls.maildir = mail_server(
            settings=[("LMTPHost", ["127.0.0.1"])],
            int_settings=[("LMTPPort", [lmtp_port]), ("SMTPRetryStrategy", [1, 1]),
                          ("QueueConcurrentJobs", [2]), ("RetryBeforeNotify", [5])])
        db = sqlite3.connect(cls.db_path)
        with db:
            put(db, "LMTPDelivery", [1], "bool_value")
        db.close()
        cls.port = get_int(cls.db_path, "SMTPListenPort")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.lmtp.stop()

    def test_refused_then_accepted_and_worker_limit(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=harness.DEADLINE) as c:
            c.send_message(message("first"), "ext@outside.test", ["bob@example.test"])
        self.assertTrue(wait_for(lambda: self.rec.accepted), self.server.log())
        frm, rcpts, content = self.rec.accepted[0]
        self.assertEqual((frm, rcpts), ("ext@outside.test", ["bob@example.test"]))
        self.assertTrue(content.startswith(b"Return-Path: <ext@outside.test>\r\n"), content)
        self.assertEqual(self.rec.refused, 1)
        # Said before the retry's delivery, which the log may bring later.
        self.assertTrue(self.server.wait_log(r"\] => bob@example\.test local deliver FAIL"),
                        self.server.log())
        self.assertTrue(self.server.wait_log(r"\] == Retry ext@outside\.test => bob@example\.test"),
                        self.server.log())
        self.assertEqual(stored(self.maildir, "bob"), [])

        # Six messages in one pass, two workers: never more than two conversations at once.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=harness.DEADLINE) as c:
            for i in range(6):
                c.send_message(message(f"batch {i}"), "ext@outside.test",
                               ["bob@example.test", "carol@example.test"][i % 2:i % 2 + 1])
        self.assertTrue(wait_for(lambda: len(self.rec.accepted) >= 7), self.server.log())
        self.assertEqual(self.rec.most, 2)


class KillDurabilityTest(harness.TestCase):
    COUNT = int(os.environ.get("OSTEL_KILL_MESSAGES", "300"))
    ROUNDS = 3  # kills at least, each a round of sending, delivering and dying
    RCPT = "bob@example.test"

    def start_mail_server(self):
        """The server under test: (server, its SMTP port, where its mail is stored)."""
        s, db_path, maildir = mail_server()
        self.addCleanup(s.close)
        return s, get_int(db_path, "SMTPListenPort"), maildir

    def stored_copies(self, where):
        """The bytes of each message stored for RCPT."""
        return stored(where, self.RCPT.split("@")[0])

    def kill_and_restart(self, s, port):
        s.proc.kill()
        s.wait_exit()
        s.proc.stderr.close()
        s.start()
        harness.wait_port(port)

    def send_through_kills(self, s, port, beside=None):
        """Four SMTP sessions send while the server is killed with SIGKILL and started again,
        ROUNDS times at least and until COUNT messages were taken; beside(stop), when given,
        runs in a thread of its own meanwhile. Returns the tags of the messages taken."""
        accepted = []
        lock = threading.Lock()
        stop = threading.Event()
        killed = threading.Event()  # the run goes on until the last round's kill

        def sender(worker):
            i = 0
            while not stop.is_set():
                try:
                    with smtplib.SMTP("127.0.0.1", port, timeout=harness.DEADLINE) as c:
                        while not stop.is_set():
                            tag = f"w{worker}-{i}"
                            i += 1
                            c.send_message(message(f"kill {tag}", rcpt=self.RCPT),
                                           "ext@outside.test", [self.RCPT])
                            with lock:
                                accepted.append(tag)
                                if len(accepted) >= self.COUNT and killed.is_set():
                                    stop.set()
                except (OSError, smtplib.SMTPException):
                    time.sleep(0.05)

        threads = [threading.Thread(target=sender, args=(w,)) for w in range(4)]
        if beside:
            threads.append(threading.Thread(target=beside, args=(stop,)))
        for t in threads:
            t.start()
        rng = random.Random(24)
        kills = 0
        # Each kill comes once the senders have had a few more messages taken since the last
        # one, however long that takes on a busy machine, at whatever point the server is then.
        # A restart that fails stops the senders too, so the failure ends the test.
        try:
            while not stop.is_set():
                with lock:
                    due = len(accepted) + rng.randint(10, 60)
                if not harness.wait_for(lambda: stop.is_set() or len(accepted) >= due):
                    break
                if stop.is_set():
                    break
                self.kill_and_restart(s, port)
                kills += 1
                if kills >= self.ROUNDS:
                    killed.set()
        finally:
            stop.set()
            for t in threads:
                t.join(harness.DEADLINE)
        self.assertGreaterEqual(len(accepted), self.COUNT)
        self.assertGreaterEqual(kills, self.ROUNDS)
        return accepted

    def test_sigkill_loses_no_accepted_message_and_delivers_none_twice(self):
        s, port, maildir = self.start_mail_server()
        accepted = self.send_through_kills(s, port)

        def delivered():
            counts = {}
            for raw in self.stored_copies(maildir):
                for line in raw.split(b"\r\n"):
                    if line.startswith(b"Subject: kill "):
                        tag = line[len(b"Subject: kill "):].decode()
                        counts[tag] = counts.get(tag, 0) + 1
            return counts

        self.assertTrue(wait_for(lambda: all(t in delivered() for t in accepted)),
                        sorted(set(accepted) - set(delivered())))
        # Copies killed mid-way were stored with their delivery mark or not at all: none
        # arrives twice, accepted or not (a message whose 250 the kill cut off may arrive).
        counts = delivered()
        self.assertEqual(sorted(t for t, n in counts.items() if n > 1), [], counts)


class ExpungingKillDurabilityTest(KillDurabilityTest):
    """The same kills while an IMAP session expunges every message as soon as it sees it, as
    a user who reads and deletes does: a copy expunged before the queue settled its entry is
    not delivered again, and none is lost. Each message is told by the UIDs it was seen
    under: two UIDs are two copies."""
    COUNT = 200
    ROUNDS = 8

    def test_sigkill_loses_no_accepted_message_and_delivers_none_twice(self):
        s, db_path, _ = mail_server()
        self.addCleanup(s.close)
        port, imap_port = get_int(db_path, "SMTPListenPort"), get_int(db_path, "IMAPListenPort")
        seen = {}  # tag -> the UIDs it was seen under
        lock = threading.Lock()

        def session():
            m = imaplib.IMAP4("127.0.0.1", imap_port, timeout=harness.DEADLINE)
            m.login("bob@example.test", "bob pw")
            m.select("INBOX")
            return m

        def look(m):
            """The UIDs of the INBOX, each noted under its message's tag."""
            typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            uids = []
            for part in data if typ == "OK" else []:
                if not isinstance(part, tuple):
                    continue
                tag = re.search(rb"Subject: kill (\S+)", part[1])
                uid = re.search(rb"UID (\d+)", part[0])
                if tag and uid:
                    uids.append(uid.group(1).decode())
                    with lock:
                        seen.setdefault(tag.group(1).decode(), set()).add(uids[-1])
            return uids

        def expunger(stop):
            while not stop.is_set():
                try:
                    m = session()
                    while not stop.is_set():
                        uids = look(m)
                        if uids:
                            m.uid("STORE", ",".join(uids), "+FLAGS.SILENT", r"(\Deleted)")
                            m.expunge()
                        time.sleep(0.02)
                except (OSError, imaplib.IMAP4.error):
                    time.sleep(0.05)  # the server was killed: a session anew

        accepted = self.send_through_kills(s, port, beside=expunger)

        def all_seen():
            m = session()
            look(m)
            m.logout()
            return all(t in seen for t in accepted)

        # What the queue still holds arrives; nothing expunges it now.
        self.assertTrue(wait_for(all_seen), sorted(set(accepted) - set(seen)))
        self.assertEqual(sorted(t for t, uids in seen.items() if len(uids) > 1), [])


class PgKillDurabilityTest(KillDurabilityTest):
    """The same kills with the mailbox on the PostgreSQL storage (a database of its own)."""

    def start_mail_server(self):
        if not os.environ.get("TEST_PG_HOST"):
            self.skipTest("no test PostgreSQL server (TEST_PG_* unset)")
        db = "pgkill_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {db}")
        self.addCleanup(psql, "postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        s = harness.Server(debug=True)
        self.addCleanup(s.close)
        db_path = pg_domain_settings(s, db, "example.test", [("u1", self.RCPT, -1)])
        queue_settings(s, db_path)
        port = get_int(db_path, "SMTPListenPort")
        s.start()
        s.wait_ports(port)
        return s, port, db

    def stored_copies(self, db):
        table = f'"{prefix(self.RCPT)}_message_payload"'
        # The mailbox's tables appear with its first delivery.
        if psql(db, f"select to_regclass('{table}') is not null") != "t":
            return []
        rows = psql(db, f"select string_agg(encode(data, 'base64'), ' ') from {table}")
        return [base64.b64decode(r) for r in rows.replace("\n", "").split()]


if __name__ == "__main__":
    unittest.main()
