"""The IMAP server with real clients (imaplib, openssl s_client, curl) against the real
ostelsrv: a JSON user database and a Maildir storage for one domain, TLS on both ports."""
import imaplib
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import unittest

import harness
from test_json_userdb import put, put_json_source, user

SOURCE = "0123456789abcdef0123456789abcdef"
UDB_ROOT = "plugins|1|jsonFileUserDB"
MAILDIR_ROOT = "plugins|2|maildirStorage"
PASSWORD = "s3cr3t \"pw\""


def tls_client():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class ImapServerTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        s = harness.Server(debug=True)
        cls.server = s
        harness.write_cert(s)
        db_path = harness.with_sqlite_settings(s)
        udb_dir = os.path.join(s.root, "udb")
        os.makedirs(udb_dir, mode=0o700)
        with open(os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
            json.dump({"Users": [user("u1", "bob@example.test", PASSWORD)], "Groups": None,
                       "Redirects": None}, f)
        mail_dir = os.path.join(s.root, "mail")
        os.makedirs(mail_dir, mode=0o700)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE])
            put_json_source(db, SOURCE, "local", "example.test", udb_dir)
            put(db, f"{UDB_ROOT}|SourceIDs", [SOURCE])
            put(db, "MailStorages", ["example.test"])
            put(db, "MailStorages|example.test|PluginName", ["maildirStorage"])
            put(db, "MailStorages|example.test|PluginDesc", ["Maildir"])
            put(db, f"{MAILDIR_ROOT}|mailDomains", ["example.test"])
            put(db, f"{MAILDIR_ROOT}|example.test|MailDirRoot", [mail_dir])
            cls.imap_port = db.execute(
                "select int_value from param_values join names on names.id = name_id "
                "where name = 'IMAPListenPort'").fetchone()[0]
            cls.imaps_port = db.execute(
                "select int_value from param_values join names on names.id = name_id "
                "where name = 'IMAPSListenPort'").fetchone()[0]
        db.close()
        s.start()
        if not (harness.wait_port(cls.imap_port) and harness.wait_port(cls.imaps_port)):
            s.close()
            raise RuntimeError(f"no IMAP listeners: {s.log()}")

    @classmethod
    def tearDownClass(cls):
        rc = cls.server.stop()
        log = cls.server.log()
        cls.server.close()
        assert rc == 0, log
        # No password, quoted or not, in any log line of the whole run.
        for line in log:
            assert "s3cr3t" not in line, line

    def test_imaplib_logins(self):
        # Plain port: the greeting offers STARTTLS; LOGIN with a quoted password.
        with imaplib.IMAP4("127.0.0.1", self.imap_port) as m:
            self.assertIn(b"[CAPABILITY IMAP4rev1 ID STARTTLS]", m.welcome)
            typ, data = m.login("bob@example.test", PASSWORD)
            self.assertEqual(typ, "OK")
            self.assertEqual(m.untagged_responses.get("CAPABILITY"),
                             [b"IMAP4rev1 ID QUOTA NAMESPACE STARTTLS"])
            typ, data = m.namespace()
            self.assertEqual(data, [b'(("" ".")) NIL NIL'])
            self.assertEqual(m.noop()[0], "OK")
            self.assertEqual(m.logout()[0], "BYE")

        # STARTTLS keeps the session and turns the AUTH words on.
        with imaplib.IMAP4("127.0.0.1", self.imap_port) as m:
            m.starttls(tls_client())
            self.assertIn("AUTH=PLAIN", m.capabilities)
            self.assertIn("AUTH=LOGIN", m.capabilities)
            self.assertNotIn("STARTTLS", m.capabilities)
            self.assertEqual(m.login("bob@example.test", PASSWORD)[0], "OK")
            m.logout()

        # Implicit TLS and AUTHENTICATE PLAIN.
        with imaplib.IMAP4_SSL("127.0.0.1", self.imaps_port, ssl_context=tls_client()) as m:
            self.assertIn(b"AUTH=PLAIN", m.welcome)
            typ, _ = m.authenticate(
                "PLAIN", lambda _: f"\0bob@example.test\0{PASSWORD}".encode())
            self.assertEqual(typ, "OK")
            typ, data = m.xatom("ID", "NIL")
            self.assertEqual(typ, "OK")
            m.logout()

        # A wrong password is answered and the connection closed.
        m = imaplib.IMAP4("127.0.0.1", self.imap_port)
        self.addCleanup(m.shutdown)
        with self.assertRaises(imaplib.IMAP4.error):
            m.login("bob@example.test", "wrong")
        with self.assertRaises((imaplib.IMAP4.abort, OSError)):
            m.noop()

    def test_openssl_starttls(self):
        script = (f"a LOGIN bob@example.test \"{PASSWORD.replace(chr(34), chr(92) + chr(34))}\"\r\n"
                  "b CAPABILITY\r\nc LOGOUT\r\n")
        r = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{self.imap_port}", "-starttls",
             "imap", "-quiet", "-ign_eof"],
            input=script.encode(), capture_output=True, timeout=harness.DEADLINE)
        out = r.stdout.decode()
        self.assertIn("a OK Logged in.", out)
        self.assertIn("* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE\r\nb OK Capabilities listed", out)
        self.assertIn("c OK Logout completed.", out)

    def test_curl(self):
        for url in (f"imap://127.0.0.1:{self.imap_port}/", f"imaps://127.0.0.1:{self.imaps_port}/"):
            r = subprocess.run(
                ["curl", "-sS", "-k", "--max-time", "20", "-u", f"bob@example.test:{PASSWORD}",
                 "-X", "NAMESPACE", url], capture_output=True, timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, (url, r.stderr))
            self.assertIn(b'* NAMESPACE (("" ".")) NIL NIL', r.stdout, url)

    def test_no_plaintext_crosses_the_tls_switch(self):
        # A command pipelined behind STARTTLS in the clear is never run.
        with socket.create_connection(("127.0.0.1", self.imap_port),
                                      timeout=harness.DEADLINE) as raw:
            f = raw.makefile("rb")
            f.readline()
            raw.sendall(b"a STARTTLS\r\nb LOGOUT\r\n")
            self.assertEqual(f.readline(), b"a OK Begin TLS negotiation now\r\n")
            with tls_client().wrap_socket(raw) as t:
                t.sendall(b"c NOOP\r\n")
                tf = t.makefile("rb")
                self.assertEqual(tf.readline(), b"c OK NOOP completed\r\n")
                # STARTTLS again is a counted syntax error.
                t.sendall(b"d STARTTLS\r\n")
                self.assertEqual(tf.readline(), b"d BAD Error in IMAP command\r\n")


if __name__ == "__main__":
    unittest.main()
