"""FETCH on the PostgreSQL mail storage through the real ostelsrv with imaplib and mbsync:
byte-exact replies, \\Seen set once and reported once, the partial table, grammar errors
answered BAD with the session going on, INTERNALDATE in the server's zone on both sides of
UTC, and a mailbox pulled by mbsync equal to the bytes appended."""
import imaplib
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import unittest
import uuid

import harness
from test_pg_messages import DOMAIN, PW, pg_domain_settings, prefix, psql
from test_imap_messages import check_forwarded, lines_of
from test_queue_stores import get_int

# imaplib sends every line end as CRLF.
PLAIN = b"Subject: Hi\r\nFrom: a@b.test\r\nX-Empty:\r\n\r\nline1\r\nline2\r\n"
MULTI = (b"Subject: M\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
         b"--XX\r\nContent-Type: text/plain\r\n\r\nfirst\r\nbody\r\n"
         b"--XX\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--XX--\r\n")
# 00:30 UTC on 1 March 2024.
DATE = '"01-Mar-2024 00:30:00 +0000"'


class PgFetchCase(harness.TestCase):
    TZ = "America/New_York"
    DB_PREFIX = "pg40_"

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("TEST_PG_HOST"):
            raise unittest.SkipTest("no test PostgreSQL server (TEST_PG_* unset)")
        cls.db = cls.DB_PREFIX + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {cls.db}")
        s = harness.Server(debug=True)
        cls.server = s
        db_path = pg_domain_settings(s, cls.db, DOMAIN, [("u1", "bob@example.test", -1)])
        cls.imap_port = get_int(db_path, "IMAPListenPort")
        s.start(env_extra={"TZ": cls.TZ})
        if not harness.wait_port(cls.imap_port):
            s.close()
            raise RuntimeError(f"no listener: {s.log()}")

    @classmethod
    def tearDownClass(cls):
        rc = cls.server.stop()
        log = cls.server.log()
        cls.server.close()
        psql("postgres", f"DROP DATABASE IF EXISTS {cls.db} WITH (FORCE)")
        assert rc == 0, log

    def login(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE)
        self.addCleanup(lambda: m.shutdown() if m.state != "LOGOUT" else None)
        self.assertEqual(m.login("bob@example.test", PW)[0], "OK")
        return m

    def folder(self, m, msgs):
        name = "f" + uuid.uuid4().hex[:8]
        self.assertEqual(m.create(name)[0], "OK")
        for data, flags in msgs:
            typ, resp = m.append(name, flags, DATE, data)
            self.assertEqual(typ, "OK", resp)
        return name

    def fetch(self, m, set_, items, uid=False):
        typ, data = m.uid("FETCH", set_, items) if uid else m.fetch(set_, items)
        self.assertEqual(typ, "OK", data)
        return [] if data == [None] else lines_of(data)


class PgFetchTest(PgFetchCase):
    def test_replies_are_byte_exact(self):
        m = self.login()
        name = self.folder(m, [(PLAIN, r"($x)"), (MULTI, None)])
        self.assertEqual(m.select(name)[0], "OK")
        n = len(PLAIN)
        uid1 = int(re.search(rb"UID (\d+)", self.fetch(m, "1", "UID")[0]).group(1))
        cases = [
            ("1:*", "(FLAGS)", True,
             [b"1 (UID %d FLAGS ($x))" % uid1, b"2 (UID %d FLAGS ())" % (uid1 + 1)]),
            ("1", "(RFC822.SIZE BODY.PEEK[])", False,
             [b"1 (RFC822.SIZE %d BODY[] {%d}\r\n%s)" % (n, n, PLAIN)]),
            ("1", "(UID BODY.PEEK[HEADER.FIELDS (subject)])", False,
             [b"1 (UID %d BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: Hi\r\n\r\n)" % uid1]),
            ("1", "(BODY.PEEK[1] BODY.PEEK[1.TEXT])", False,
             [b"1 (BODY[1] {14}\r\nline1\r\nline2\r\n "
              b"BODY[1.TEXT] {14}\r\nline1\r\nline2\r\n)"]),
            ("2", "(BODY.PEEK[2] BODY.PEEK[TEXT]<0.4>)", False,
             [b"2 (BODY[2] {6}\r\nsecond BODY[TEXT]<0> {4}\r\n--XX)"]),
            ("1", "BODY.PEEK[HEADER.FIELDS (DATE)]", False,
             [b"1 (BODY[HEADER.FIELDS (DATE)] {2}\r\n\r\n)"]),
        ]
        for set_, items, uid, want in cases:
            self.assertEqual(self.fetch(m, set_, items, uid), want, items)

    def test_sections_enter_attached_messages(self):
        m = self.login()
        name = "f" + uuid.uuid4().hex[:8]
        self.assertEqual(m.create(name)[0], "OK")
        check_forwarded(self, m, name)

    def test_partials_are_worked_out_per_message(self):
        m = self.login()
        name = self.folder(m, [(b"A: b\r\n\r\n" + b"x" * 42, None),
                               (b"A: b\r\n\r\n" + b"y" * 492, None)])
        self.assertEqual(m.select(name)[0], "OK")
        got = self.fetch(m, "1:2", "BODY.PEEK[]<0.100>")
        self.assertEqual(got, [b"1 (BODY[]<0> {50}\r\nA: b\r\n\r\n" + b"x" * 42 + b")",
                               b"2 (BODY[]<0> {100}\r\nA: b\r\n\r\n" + b"y" * 92 + b")"])
        self.assertEqual(self.fetch(m, "1", "BODY.PEEK[]<100.10>"), [b"1 (BODY[]<100> {0}\r\n)"])
        self.assertEqual(self.fetch(m, "1", "BODY.PEEK[]<48.10>"), [b"1 (BODY[]<48> {2}\r\nxx)"])

    def test_seen_is_set_once_and_reported_once(self):
        m = self.login()
        name = self.folder(m, [(PLAIN, None), (PLAIN, None), (PLAIN, None)])
        self.assertEqual(m.select(name, readonly=True)[0], "OK")
        self.fetch(m, "1:*", "BODY[]")
        self.assertEqual(self.fetch(m, "1:*", "FLAGS"),
                         [b"1 (FLAGS ())", b"2 (FLAGS ())", b"3 (FLAGS ())"])
        self.assertEqual(m.select(name)[0], "OK")
        self.assertEqual(self.fetch(m, "1", "BODY.PEEK[]")[0].endswith(PLAIN + b")"), True)
        self.assertEqual(self.fetch(m, "1", "RFC822.HEADER")[0].endswith(b"\r\n\r\n)"), True)
        self.assertEqual(self.fetch(m, "1", "FLAGS"), [b"1 (FLAGS ())"])
        # The new flags are told after the message, once committed; a FLAGS item asked for
        # shows them as they were until then.
        self.assertEqual(self.fetch(m, "1", "BODY[TEXT]"),
                         [b"1 (BODY[TEXT] {14}\r\nline1\r\nline2\r\n)", b"1 (FLAGS (\\Seen))"])
        self.assertEqual(self.fetch(m, "1", "BODY[TEXT]"), [b"1 (BODY[TEXT] {14}\r\nline1\r\nline2\r\n)"])
        got = self.fetch(m, "2", "(FLAGS RFC822.SIZE BODY[HEADER])")
        self.assertEqual((len(got), got[0][:23], got[1]),
                         (2, b"2 (FLAGS () RFC822.SIZE", b"2 (FLAGS (\\Seen))"))
        # Another session sees the change.
        o = self.login()
        self.assertEqual(o.select(name)[0], "OK")
        self.assertEqual(self.fetch(o, "1:*", "FLAGS"),
                         [b"1 (FLAGS (\\Seen))", b"2 (FLAGS (\\Seen))", b"3 (FLAGS ())"])

    def test_a_fetch_whose_commit_fails_tells_no_seen(self):
        m = self.login()
        name = self.folder(m, [(PLAIN, r"($x)"), (PLAIN, None)])
        self.assertEqual(m.select(name)[0], "OK")
        # The flag rows pass every statement and fail at the commit, as a storage that goes
        # away at that moment.
        table = f'"{prefix("bob@example.test")}_message_flag"'
        psql(self.db, "create function ostel_test_refuse() returns trigger language plpgsql "
                      "as $$ begin raise exception 'refused at commit'; end $$")
        self.addCleanup(psql, self.db, "drop function if exists ostel_test_refuse() cascade")
        psql(self.db, f"create constraint trigger ostel_test_refuse after insert or update on "
                      f"{table} deferrable initially deferred for each row execute function "
                      "ostel_test_refuse()")
        for items in ("BODY[]", "(FLAGS BODY[TEXT])", "RFC822.TEXT"):
            with self.subTest(items=items):
                m.response("FETCH")
                typ, data = m.uid("FETCH", "1:*", items)
                self.assertEqual((typ, data), ("NO", [b"[UNAVAILABLE] Service is currently "
                                                      b"unavailable. Try again later"]))
                told = lines_of(m.response("FETCH")[1])
                # The two messages, and no flags after them.
                self.assertEqual(len(told), 2, told)
                self.assertEqual([t for t in told if b"Seen" in t], [])
                if "FLAGS" in items:
                    self.assertEqual([t[t.index(b"FLAGS"):t.index(b")") + 1] for t in told],
                                     [b"FLAGS ($x)", b"FLAGS ()"])
        self.assertTrue(self.server.wait_log(r"FETCH failed: .*refused at commit"),
                        self.server.log())
        psql(self.db, f"drop trigger ostel_test_refuse on {table}")
        self.assertEqual(self.fetch(m, "1:*", "FLAGS"), [b"1 (FLAGS ($x))", b"2 (FLAGS ())"])
        uids = [int(re.search(rb"UID (\d+)", t).group(1)) for t in self.fetch(m, "1:*", "UID")]
        got = self.fetch(m, "1:*", "(FLAGS BODY[TEXT])", uid=True)
        self.assertEqual(got[2:], [b"1 (UID %d FLAGS ($x \\Seen))" % uids[0],
                                   b"2 (UID %d FLAGS (\\Seen))" % uids[1]])

    def test_grammar_errors_are_bad_and_the_session_goes_on(self):
        name = self.folder(self.login(), [(PLAIN, None)])
        for bad in ("BINARY[]", "FLAGS UID", "(ALL UID)", "FLAGS[X]", "BODY[MIME]",
                    "BODY[HEADER.FIELDS]", "BODY[HEADER (DATE)]"):
            # Every BAD counts against the session's limit of syntax errors.
            m = self.login()
            self.assertEqual(m.select(name)[0], "OK")
            tag = m._new_tag().decode()
            m.send(f"{tag} FETCH 1 {bad}\r\n".encode())
            line = m.readline()
            self.assertEqual(line, f"{tag} BAD Error in IMAP command\r\n".encode(), bad)
            self.assertEqual(self.fetch(m, "1", "FLAGS"), [b"1 (FLAGS ())"])
        self.assertEqual(self.fetch(m, "1", "FLAGS"), [b"1 (FLAGS ())"])
        # Nothing selected: no reply, no statement.
        self.assertEqual(self.fetch(m, "7:9", "(FLAGS BODY[])", uid=True), [])

    def test_internaldate_in_the_servers_zone(self):
        m = self.login()
        name = self.folder(m, [(PLAIN, None)])
        self.assertEqual(m.select(name)[0], "OK")
        self.assertEqual(self.fetch(m, "1", "INTERNALDATE"),
                         [b'1 (INTERNALDATE "29-Feb-2024 19:30:00 -0500")'])

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync not installed")
    def test_mbsync_pulls_the_bytes_appended(self):
        m = self.login()
        msgs = [b"Message-ID: <%d@x>\r\nSubject: n%d\r\n\r\n" % (i, i) + b"body %d\r\n" % i * (i % 7 + 1)
                for i in range(300)]
        name = self.folder(m, [(b, None) for b in msgs])
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "mail"))
            rc = os.path.join(d, "mbsyncrc")
            with open(rc, "w") as f:
                f.write(f"IMAPAccount a\nHost 127.0.0.1\nPort {self.imap_port}\nUser bob@example.test\n"
                        f"Pass \"{PW}\"\nSSLType None\nAuthMechs LOGIN\n\n"
                        f"IMAPStore remote\nAccount a\n\n"
                        f"MaildirStore local\nPath {d}/mail/\nInbox {d}/mail/INBOX\n\n"
                        f"Channel c\nFar :remote:{name}\nNear :local:{name}\nCreate Near\n"
                        f"Sync Pull\nSyncState *\n")
            r = subprocess.run(["mbsync", "-c", rc, "c"], capture_output=True, text=True,
                               timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            files = []
            for sub in ("cur", "new"):
                p = os.path.join(d, "mail", name, sub)
                for fn in os.listdir(p):
                    with open(os.path.join(p, fn), "rb") as f:
                        files.append(f.read())
        # mbsync keeps local line ends and adds its own X-TUID line.
        got = [b"\n".join(l for l in b.split(b"\n") if not l.startswith(b"X-TUID: ")) for b in files]
        self.assertEqual(sorted(got), sorted(b.replace(b"\r\n", b"\n") for b in msgs))


class PgFetchEastTest(PgFetchCase):
    TZ = "Asia/Tokyo"

    def test_internaldate_in_the_servers_zone(self):
        m = self.login()
        name = self.folder(m, [(PLAIN, None)])
        self.assertEqual(m.select(name)[0], "OK")
        self.assertEqual(self.fetch(m, "1", "INTERNALDATE"),
                         [b'1 (INTERNALDATE "01-Mar-2024 09:30:00 +0900")'])


if __name__ == "__main__":
    unittest.main()
