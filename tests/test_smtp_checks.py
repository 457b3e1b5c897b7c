"""Sender checks and the milter scan of the real ostelsrv, from an untrusted client: the
black list, greylisting over two attempts, and a milter's header in the queued message."""
import os
import re
import sqlite3
import subprocess
import unittest

import harness
import test_smtp_intake
from test_json_userdb import put
from test_smtp_intake import Client

UNTRUSTED_IP = "127.0.0.5"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "milter",
                    "testdata", "milter_peer.py")


class SmtpChecksTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        test_smtp_intake.SmtpIntakeTest.setUpClass.__func__(cls)
        cls.milter_port = harness.free_port()
        cls.milter_log = os.path.join(cls.server.root, "milter.log")
        cls.milter = subprocess.Popen(["/usr/bin/python3", PEER, str(cls.milter_port),
                                       "addheader", cls.milter_log])
        harness.wait_port(cls.milter_port)
        db = sqlite3.connect(os.path.join(cls.server.root, "settings", "settingsdb.sqlite3"))
        with db:
            put(db, "SmtpAcl", [1], "bool_value")
            put(db, "CheckGreylist", [1], "bool_value")
            put(db, "GreylistSkipDomains", [])
            put(db, "smtp_blacklist|sender", ["*@spam.test"])
            put(db, "MilterScan", [1], "bool_value")
            put(db, "MilterHostPort", [f"127.0.0.1:{cls.milter_port}"])
            put(db, "MilterNetTimeout", [10], "int_value")
        db.close()

    @classmethod
    def tearDownClass(cls):
        cls.milter.kill()
        cls.milter.wait()
        test_smtp_intake.SmtpIntakeTest.tearDownClass.__func__(cls)

    entries = test_smtp_intake.SmtpIntakeTest.entries

    def attempt(self, sender):
        """The reply to DATA of one message from sender to bob, and the queued id or None."""
        c = Client(self.port, UNTRUSTED_IP)
        try:
            c.reply()
            for line in ("EHLO client.test", f"MAIL FROM:<{sender}>", "RCPT TO:<bob@example.test>"):
                c.send(line + "\r\n")
                self.assertRegex(c.reply()[-1], r"^250 ")
            c.send("DATA\r\n")
            reply = c.reply()[-1]
            if not reply.startswith("354"):
                return reply, None
            c.send("Subject: hi\r\n\r\nbody\r\n.\r\n")
            reply = c.reply()[-1]
            m = re.fullmatch(r"250 Mail queued with id: (\S+)", reply)
            return reply, m and m.group(1)
        finally:
            c.close()

    def test_black_list_greylisting_and_milter(self):
        reply, _ = self.attempt("joe@spam.test")
        self.assertRegex(reply, r"^5")
        reply, _ = self.attempt("ann@remote.test")
        self.assertEqual(reply, "421 Temporary error. Try again later")
        reply, mid = self.attempt("ann@remote.test")
        self.assertTrue(mid, reply)
        [(_, stored)] = self.entries(mid)
        self.assertRegex(stored, rb"Subject: hi\r\nX-Scanned: clean\r\n\r\nbody\r\n$")


if __name__ == "__main__":
    unittest.main()
