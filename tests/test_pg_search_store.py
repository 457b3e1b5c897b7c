"""SEARCH and STORE on the PostgreSQL mail storage through the real ostelsrv with imaplib: the
keys over a small folder (flags, internal and sent dates, sizes, headers, a Date the server
cannot read), a KOI8-R literal, client texts that change nothing, errors answered BAD with the
session going on; STORE replies, its UID and silent forms, and EXAMINE refusing it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from test_pg_fetch import PgFetchCase
from test_pg_messages import PW

A = ("From: Alice <alice@x.test>\r\nSubject: =?utf-8?B?0JrQvtGI0LrQuCDRgdC/0Y/Rgg==?=\r\n"
     "Date: Thu, 1 Feb 2024 23:30:00 -0300\r\n\r\nhello world\r\n").encode()
B = ("From: bob@x.test\r\nSubject: Meeting report\r\nDate: 1 Фев 2024 10:00:00 +0300\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n\r\nКошки спят\r\n").encode()
# A text long enough to have its search vector made before the message's rows.
C = (b"Subject: big\r\n\r\n" + b"x" * 1100 + b"\r\n" +
     "Слоны гуляют по саду\r\n".encode() * 500)


class PgSearchStoreTest(PgFetchCase):
    DB_PREFIX = "pg41_"

    def fixture(self, m):
        name = "f" + self.id().rsplit(".", 1)[1][:20]
        self.assertEqual(m.create(name)[0], "OK")
        for data, flags, date in ((A, r"(\Seen)", "01-Feb-2024 21:30:00 +0000"),
                                  (B, r"(\Flagged $Work)", "02-Feb-2024 00:00:00 +0000"),
                                  (C, r"(\Deleted)", "15-Jan-2024 00:00:00 +0000")):
            self.assertEqual(m.append(name, flags, f'"{date}"', data)[0], "OK")
        self.assertEqual(m.select(name)[0], "OK")
        return name

    def search(self, m, criteria, uid=False):
        charset = None
        if not criteria.isascii():
            # The text goes as a UTF-8 literal after the keys.
            criteria, text = criteria.rsplit(" ", 1)
            m.literal, charset = text.encode(), "UTF-8"
        typ, data = m.uid("SEARCH", criteria) if uid else m.search(charset, criteria)
        self.assertEqual(typ, "OK", (criteria, data))
        return [int(n) for n in data[0].split()]

    def raw(self, m, line):
        tag = m._new_tag().decode()
        m.send(f"{tag} {line}\r\n".encode())
        out = []
        while True:
            got = m.readline()
            out.append(got)
            if got.startswith(tag.encode()):
                return out

    def test_search_keys(self):
        m = self.login()
        self.fixture(m)
        cases = [
            ("OR SEEN FLAGGED UNDELETED", [1, 2]),
            ("or seen flagged deleted", []),
            ("NOT SEEN FLAGGED", [2]),
            ("OR (SEEN FLAGGED) DELETED", [3]),
            ("NEW", [2, 3]),
            ("keyword $WORK", [2]),
            ("UNKEYWORD $none", [1, 2, 3]),
            ('SUBJECT "report    meeting"', [2]),
            ("SUBJECT rep", []),
            ("SUBJECT \"report' or '1'='1\"", []),
            ('SUBJECT "%"', []),
            ('HEADER FROM "alice"', [1]),
            ("BODY кошками", [2]),
            ("TEXT кошками", [1, 2]),
            ("BODY слонами", [3]),
            ("LARGER 1000", [3]),
            ("SMALLER 1000", [1, 2]),
            ("ON 1-Feb-2024", [1]),
            ("SINCE 2-feb-2024", [2]),
            ("SENTON 2-Feb-2024", [1]),
            ("SENTBEFORE 2-Feb-2024", []),
            ("2:*", [2, 3]),
            ("() SEEN", [1]),
            ("()", []),
        ]
        for criteria, want in cases:
            self.assertEqual(self.search(m, criteria), want, criteria)
        uids = self.search(m, "ALL", uid=True)
        self.assertEqual(self.search(m, "DELETED", uid=True), uids[2:])
        # A KOI8-R literal finds the UTF-8 subject.
        m.literal = "кошка".encode("koi8-r")
        typ, data = m.search("KOI8-R", "SUBJECT")
        self.assertEqual((typ, data[0]), ("OK", b"1"))

    def test_search_errors_leave_the_session(self):
        name = self.fixture(self.login())
        deep = "(" * 33 + "SEEN" + ")" * 33
        for bad in ("FOO", ")", "OR SEEN", "BEFORE 2024-02-01", "LARGER x", deep):
            # Every BAD counts against the session's limit of syntax errors.
            m = self.login()
            self.assertEqual(m.select(name)[0], "OK")
            got = self.raw(m, "SEARCH " + bad)
            self.assertRegex(got[-1], rb"^\S+ BAD ", bad)
            self.assertEqual(self.search(m, "SEEN"), [1])
        got = self.raw(m, "SEARCH CHARSET X-NONE ALL")
        self.assertRegex(got[-1], rb"^\S+ NO \[BADCHARSET\] ")

    def test_store(self):
        m = self.login()
        name = self.fixture(m)
        self.assertEqual(self.raw(m, "STORE 1 +FLAGS (\\Seen)")[:-1], [])
        self.assertEqual(self.raw(m, "STORE 1:2 +FLAGS (\\Answered $Zed)")[:-1],
                         [b"* 1 FETCH (FLAGS ($Zed \\Answered \\Seen))\r\n",
                          b"* 2 FETCH (FLAGS ($Work $Zed \\Answered \\Flagged))\r\n"])
        uid = self.search(m, "2", uid=True)[0]
        self.assertEqual(self.raw(m, "UID STORE %d -FLAGS ($zed)" % uid)[:-1],
                         [b"* 2 FETCH (UID %d FLAGS ($Work \\Answered \\Flagged))\r\n" % uid])
        self.assertEqual(self.raw(m, "STORE 3 FLAGS.SILENT (\\Draft)")[:-1], [])
        self.assertEqual(self.raw(m, "STORE 1 FLAGS ()")[:-1], [b"* 1 FETCH (FLAGS ())\r\n"])
        self.assertEqual(self.search(m, "DRAFT"), [3])
        self.assertEqual(self.search(m, "KEYWORD $ZED"), [])
        self.assertEqual(m.select(name, readonly=True)[0], "OK")
        got = self.raw(m, "STORE 1 +FLAGS (\\Seen)")
        self.assertRegex(got[-1], rb"^\S+ NO \[READ-ONLY\] Mailbox not writeable\.")
        self.assertEqual(self.search(m, "SEEN"), [])

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync not installed")
    def test_mbsync_syncs_flags_both_ways(self):
        m = self.login()
        name = self.folder(m, [(b"Message-ID: <%d@x>\r\nSubject: n%d\r\n\r\nbody\r\n" % (i, i), None)
                               for i in range(3)])
        self.assertEqual(m.select(name)[0], "OK")
        uids = self.search(m, "ALL", uid=True)
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "mail"))
            rc = os.path.join(d, "mbsyncrc")
            with open(rc, "w") as f:
                f.write(f"IMAPAccount a\nHost 127.0.0.1\nPort {self.imap_port}\nUser bob@example.test\n"
                        f"Pass \"{PW}\"\nSSLType None\nAuthMechs LOGIN\n\n"
                        f"IMAPStore remote\nAccount a\n\n"
                        f"MaildirStore local\nPath {d}/mail/\nInbox {d}/mail/INBOX\n\n"
                        f"Channel c\nFar :remote:{name}\nNear :local:{name}\nCreate Near\n"
                        f"Sync All\nSyncState *\n")

            def sync():
                r = subprocess.run(["mbsync", "-c", rc, "c"], capture_output=True, text=True,
                                   timeout=harness.DEADLINE)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            def local():
                """UID to the flag letters of the local copy, and UID to its path."""
                flags, paths = {}, {}
                for sub in ("cur", "new"):
                    for fn in os.listdir(os.path.join(d, "mail", name, sub)):
                        uid = int(re.search(r",U=(\d+)", fn).group(1))
                        flags[uid] = fn.split(":2,")[1] if ":2," in fn else ""
                        paths[uid] = os.path.join(d, "mail", name, sub, fn)
                return flags, paths

            sync()
            flags, paths = local()
            self.assertEqual(sorted(flags), uids)
            # Flagged here, seen there.
            p = paths[uids[0]]
            os.rename(p, os.path.join(d, "mail", name, "cur",
                                      os.path.basename(p).split(":2,")[0] + ":2,F"))
            typ, _ = m.uid("STORE", str(uids[1]), "+FLAGS", r"(\Seen)")
            self.assertEqual(typ, "OK")
            sync()
            flags, _ = local()
            self.assertIn("S", flags[uids[1]])
            self.assertNotIn("S", flags[uids[2]])
        self.assertEqual(self.search(m, "FLAGGED", uid=True), [uids[0]])

    @unittest.skipUnless(shutil.which("offlineimap"), "offlineimap3 not installed")
    def test_offlineimap_syncs_both_ways_without_duplicates(self):
        m = self.login()
        name = self.folder(m, [(b"Message-ID: <o%d@x>\r\nSubject: o%d\r\n\r\nbody\r\n" % (i, i), None)
                               for i in range(2)])
        with tempfile.TemporaryDirectory() as d:
            rc = os.path.join(d, "rc")
            with open(rc, "w") as f:
                f.write(f"[general]\naccounts = a\nmetadata = {d}/meta\n\n"
                        f"[Account a]\nlocalrepository = L\nremoterepository = R\n\n"
                        f"[Repository L]\ntype = Maildir\nlocalfolders = {d}/mail\n\n"
                        f"[Repository R]\ntype = IMAP\nremotehost = 127.0.0.1\n"
                        f"remoteport = {self.imap_port}\nremoteuser = bob@example.test\n"
                        f"remotepass = {PW}\nssl = no\nstarttls = no\n"
                        f"folderfilter = lambda f: f == '{name}'\n")

            def sync():
                r = subprocess.run(["offlineimap", "-c", rc, "-o", "-u", "basic"],
                                   capture_output=True, text=True, timeout=harness.DEADLINE)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("ERROR", r.stdout + r.stderr)

            def local_count():
                return sum(len(os.listdir(os.path.join(d, "mail", name, sub)))
                           for sub in ("cur", "new"))

            sync()
            self.assertEqual(local_count(), 2)
            with open(os.path.join(d, "mail", name, "new", "1.local"), "wb") as f:
                f.write(b"Message-ID: <local@x>\r\nSubject: from here\r\n\r\nhi\r\n")
            sync()
            sync()
            self.assertEqual(local_count(), 3)
        self.assertEqual(m.select(name)[0], "OK")
        self.assertEqual(len(self.search(m, "ALL")), 3)
        self.assertEqual(len(self.search(m, 'HEADER Message-ID "local@x"')), 1)


if __name__ == "__main__":
    unittest.main()
