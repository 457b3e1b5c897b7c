"""Logins of the real ostelsrv while a JSON user database fails, each case from one client
address of its own, with bans after three counted failures and no address exempt: beside a
broken database, a healthy one's refusals of a user it knows are counted, while a user it
does not know gets a temporary failure, since he may be in the broken one; a database file
gone missing is an outage that counts nothing and writes nothing, and turns away no
recipient; the sender check after AUTH answers 4xx when the lookup of the sender's owner
fails."""
import json
import os
import smtplib
import sqlite3
import unittest

import harness
from test_console import Client
from test_json_userdb import put, put_json_source, user
from test_pg_outages import LOGIN_WAYS, Logins
from test_queue_stores import get_int

# example.test has two databases, the first broken and the second holding bob; solo.test has
# one, holding dan.
BROKEN, HEALTHY, SOLO = "a" * 32, "b" * 32, "c" * 32
BOB, DAN, GHOST = "bob@example.test", "dan@solo.test", "ghost@example.test"
PW = "right pw"
UDB = "plugins|1|jsonFileUserDB"
MAILDIR = "plugins|2|maildirStorage"
QUEUE = "plugins|3|sqliteFilesSmtpQueue"

TEMPORARY = {"SMTP": "454 4.7.0 Temporary authentication failure",
             "IMAP": "NO [UNAVAILABLE] Service is currently unavailable. Try again later",
             "DAV": "503"}
ACCEPTED = {"SMTP": "235 Authentication successful", "IMAP": "OK", "DAV": "207"}
UNAVAILABLE_PAGE = "Service is currently unavailable. Try again later"


class JsonUserDbOutagesTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = harness.Server(debug=True, admin_password="Adm1n pass")
        db_path = harness.with_sqlite_settings(s)
        cls.udb_dir = os.path.join(s.root, "udb")
        os.makedirs(cls.udb_dir, mode=0o700)
        for source, text in ((BROKEN, '{"Users": ['),
                             (HEALTHY, json.dumps({"Users": [user("u1", BOB, PW)]})),
                             (SOLO, json.dumps({"Users": [user("u2", DAN, PW)]}))):
            with open(cls.path(source), "w") as f:
                f.write(text)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [BROKEN, HEALTHY, SOLO])
            put(db, f"{UDB}|SourceIDs", [BROKEN, HEALTHY, SOLO])
            for source, domain in ((BROKEN, "example.test"), (HEALTHY, "example.test"),
                                   (SOLO, "solo.test")):
                put_json_source(db, source, source[0], domain, cls.udb_dir)
            domains = ["example.test", "solo.test"]
            put(db, "MailStorages", domains)
            put(db, f"{MAILDIR}|mailDomains", domains)
            for d in domains:
                put(db, f"MailStorages|{d}|PluginName", ["maildirStorage"])
                put(db, f"MailStorages|{d}|PluginDesc", ["Maildir"])
                put(db, f"{MAILDIR}|{d}|MailDirRoot", [os.path.join(s.root, "maildir")])
            put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
            put(db, f"{QUEUE}|SMTPQueueDir", [os.path.join(s.root, "queue")])
            put(db, "ServerName", ["mx.example.test"])
            put(db, "FailedAuthWhitelist", [])
            put(db, "MaxFailedAuthAttempts", [3], "int_value")
            put(db, "AuthNeedTLS", [0], "bool_value")
        db.close()
        cls.smtp = get_int(db_path, "SMTPListenPort")
        cls.imap = get_int(db_path, "IMAPListenPort")
        cls.dav = get_int(db_path, "DAVPortHTTP")
        s.start()
        try:
            s.wait_ports(cls.smtp, cls.imap, cls.dav, s.http_port)
        except RuntimeError:
            s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    @classmethod
    def path(cls, source):
        return os.path.join(cls.udb_dir, f"jsonUserDB_{source}.gob")

    def rcpt(self, address):
        """The reply code to RCPT TO:<address> in a session of its own."""
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE,
                          source_address=("127.0.0.34", 0)) as c:
            c.ehlo()
            self.assertEqual(c.mail("someone@elsewhere.test")[0], 250)
            code = c.rcpt(address)[0]
            try:
                c.rset()
            except smtplib.SMTPServerDisconnected:
                pass
            return code

    def banned(self, address):
        return [l for l in self.server.log() if f"Client IP {address} banned" in l]

    def test_a_broken_database_beside_a_healthy_one(self):
        source = "127.0.0.31"
        # bob's login is accepted. ghost is in no database that answers, so he may be in the
        # broken one: his logins, right or wrong, are temporary failures and count nothing.
        got = [(proto, who, pw, Logins(self, source).attempt(proto, mech, who, pw))
               for who, pw in ((BOB, PW), (GHOST, PW), (GHOST, "wrong"))
               for proto, mech in (("IMAP", "LOGIN"), ("SMTP", "PLAIN"))]
        self.assertEqual(got, [(proto, who, pw, (ACCEPTED if who == BOB else TEMPORARY)[proto])
                               for proto, who, pw, _ in got], self.server.log()[-30:])
        self.assertEqual(self.banned(source), [])
        # Refused and counted, each on a session of its own (a refusal ends the session): a
        # wrong password of a user the healthy database knows, and a user whom no database of
        # his domain knows, all of them answering. The third refusal bans (DAV: 403).
        got = [Logins(self, source).attempt(proto, mech, who, pw)
               for proto, mech, who, pw in (("IMAP", "LOGIN", BOB, "wrong"),
                                            ("SMTP", "PLAIN", "nobody@solo.test", PW),
                                            ("DAV", "Basic", BOB, "wrong"))]
        self.assertEqual(got, ["NO Authentication failed.",
                               "535 Incorrect authentication data",
                               "403"], self.server.log()[-30:])
        self.assertTrue(self.server.wait_log(rf"Client IP {source} banned\."), self.server.log())

    def test_the_sender_check_fails_temporarily_when_the_owner_lookup_fails(self):
        # After bob's AUTH: an address of example.test that the healthy database does not know
        # cannot be told from one of the broken database's; dan's address is known not to be
        # bob's.
        got = {}
        for sender in (GHOST, DAN, BOB):
            with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE,
                              source_address=("127.0.0.32", 0)) as c:
                c.login(BOB, PW)
                self.assertEqual(c.mail(sender)[0], 250)
                self.assertEqual(c.rcpt("someone@elsewhere.test")[0], 250)
                got[sender] = c.docmd("DATA")
                if got[sender][0] == 354:
                    c.send(b"\r\n.\r\n")
                    c.getreply()
        self.assertEqual(got[GHOST], (421, b"Temporary error. Try again later"))
        self.assertEqual(got[DAN], (550, f"You ({BOB}) can't send from {DAN}".encode()))
        self.assertEqual(got[BOB][0], 354)

    def test_a_database_file_gone_missing_is_an_outage_that_counts_nothing(self):
        source = "127.0.0.33"
        path = self.path(SOLO)
        with open(path, "rb") as f:
            content = f.read()
        logins = Logins(self, source)
        console = Client(self.server.http_port)
        self.addCleanup(console.conn.close)
        os.rename(path, path + ".away")
        try:
            # Far more tries than a ban needs, right and wrong passwords alike.
            got = [(proto, mech, pw, logins.attempt(proto, mech, DAN, pw))
                   for pw in (PW, "wrong", PW, "wrong") for proto, mech in LOGIN_WAYS]
            pages = []
            for pw in (PW, "wrong", "wrong", "wrong"):
                st, _, body = console.login(DAN, pw)
                pages.append((pw, st, UNAVAILABLE_PAGE in body.decode()))
            # Mail for dan waits at its sender's: neither bounced as for an unknown user nor
            # taken in.
            rcpt_during = self.rcpt(DAN)
            # Nothing took the file's place.
            self.assertFalse(os.path.exists(path))
        finally:
            os.rename(path + ".away", path)
        self.assertEqual(got, [(proto, mech, pw, TEMPORARY[proto])
                               for proto, mech, pw, _ in got], self.server.log()[-30:])
        self.assertEqual(pages, [(pw, 503, True) for pw, _, _ in pages])
        self.assertEqual(rcpt_during // 100, 4, self.server.log()[-30:])
        self.assertEqual(self.rcpt(DAN), 250)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)
        # Nothing was counted: the same sessions and the console log in at once.
        self.assertEqual([logins.attempt(proto, mech, DAN, PW) for proto, mech in LOGIN_WAYS[::2]],
                         [ACCEPTED[proto] for proto, _ in LOGIN_WAYS[::2]])
        st, r, _ = console.login(DAN, PW)
        self.assertEqual((st, r.getheader("Location")), (303, "/"))
        self.assertEqual(self.banned(source) + self.banned("127.0.0.1"), [])


if __name__ == "__main__":
    unittest.main()
