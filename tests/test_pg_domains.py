"""Two PostgreSQL mail domains behind the real ostelsrv: one on the test server, one on a
loopback port that takes connections and never answers. Sessions of the first go on while
the second's connect hangs."""
import imaplib
import json
import os
import socket
import threading
import unittest

import harness
from test_json_userdb import put, put_json_source, user
from test_pg_storage import PG_ROOT, PW, UDB_ROOT, PgServerCase

HUNG = "hung.test"
HUNG_SOURCE = "fedcba9876543210fedcba9876543210"


class SilentServer:
    """Takes connections and holds them unanswered; after release() it closes every one at
    once, so connects fail."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.taken = threading.Event()
        self.held = []
        self.refuse = False
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                if self.refuse:
                    conn.close()
                    continue
                self.held.append(conn)
            self.taken.set()

    def release(self):
        with self.lock:
            self.refuse = True
            for conn in self.held:
                conn.close()
            self.held.clear()

    def close(self):
        self.release()
        self.sock.close()


class PgHungDomainTest(PgServerCase):
    @classmethod
    def more_settings(cls, db, udb_dir):
        cls.silent = SilentServer()
        with open(os.path.join(udb_dir, f"jsonUserDB_{HUNG_SOURCE}.gob"), "w") as f:
            json.dump({"Users": [user("h1", f"dan@{HUNG}", PW)], "Groups": None,
                       "Redirects": None}, f)

        def append(key, value):
            put(db, key, [r[0] for r in db.execute(
                "select str_value from param_values join names on names.id = name_id "
                "where name = ? order by seq", (key,))] + [value])
        append("UserDBProviders", HUNG_SOURCE)
        put_json_source(db, HUNG_SOURCE, "hung", HUNG, udb_dir)
        append(f"{UDB_ROOT}|SourceIDs", HUNG_SOURCE)
        append("MailStorages", HUNG)
        put(db, f"MailStorages|{HUNG}|PluginName", ["pgStorage"])
        put(db, f"MailStorages|{HUNG}|PluginDesc", ["PostgreSQL"])
        append(f"{PG_ROOT}|mailDomains", HUNG)
        key = f"{PG_ROOT}|{HUNG}|"
        for k, v in (("Host", "127.0.0.1"), ("MboxesDb", "mail"), ("User", "mail"),
                     ("Pass", "")):
            put(db, key + k, [v])
        put(db, key + "Port", [cls.silent.port], "int_value")
        put(db, key + "MaxConn", [10], "int_value")
        put(db, key + "RecoveryEnabled", [0], "bool_value")

    @classmethod
    def tearDownClass(cls):
        cls.silent.close()
        super().tearDownClass()

    def test_a_hung_domain_holds_up_only_its_own_sessions(self):
        m = self.login("bob@example.test")
        self.assertEqual(m.append("INBOX", None, None,
                                  b"Subject: kept\r\n\r\nbody\r\n")[0], "OK")
        m.logout()

        got = []

        def hung_login():
            h = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE)
            try:
                got.append(h.login(f"dan@{HUNG}", PW)[0])
            except Exception as e:  # noqa: BLE001 - any end of the login is the answer
                got.append(repr(e))
            finally:
                h.shutdown()
        t = threading.Thread(target=hung_login)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(self.silent.release)
        # The hung domain's connect has reached its server, which holds it unanswered.
        self.assertTrue(self.silent.taken.wait(harness.DEADLINE),
                        "the hung domain was never dialled")

        # Meanwhile a login, SELECT and FETCH on the other domain are answered.
        m = self.login("ann@example.test")
        m.logout()
        m = self.login("bob@example.test")
        self.assertEqual(m.select("INBOX")[0], "OK")
        typ, data = m.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(typ, "OK")
        self.assertIn(b"Subject: kept", data[0][1])
        m.logout()
        self.assertEqual(got, [], "the hung login ended before the other domain's sessions")
        self.assertTrue(t.is_alive())

        self.silent.release()
        t.join(harness.DEADLINE)
        self.assertFalse(t.is_alive())
        self.assertEqual(len(got), 1)
        self.assertNotEqual(got[0], "OK")


if __name__ == "__main__":
    unittest.main()
