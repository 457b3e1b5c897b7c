"""A user of an LDAP directory logs in to the console of the real ostelsrv with the
directory password; the mail domain's user-database provider is the LDAP plugin, reading
the shared test slapd, stored beforehand or added by the administrator from the console.
A directory that takes the server's search but no user's bind answers a known and an
unknown user alike, and counts neither."""
import os
import socket
import sqlite3
import subprocess
import threading
import unittest
import urllib.parse

import harness
from test_console import Client

ROOT_DN = "cn=admin,dc=example,dc=test"
ROOT_PW = "secret"
SOURCE_ID = "0123456789abcdef0123456789abcdef"
UNAVAILABLE = "Service is currently unavailable. Try again later"


def ldap_tool(tool, *args, stdin=None):
    """Runs ldapadd or ldapdelete as the rootdn against the shared slapd."""
    return subprocess.run([tool, "-x", "-H", os.environ["TEST_LDAP_URI"], "-D", ROOT_DN,
                           "-w", ROOT_PW, *args], input=stdin, text=True, capture_output=True)


def put(db, name, values, column):
    """Stores one key of the SQLite settings database (one row per list item)."""
    db.execute("insert or ignore into names(name) values (?)", (name,))
    (name_id,) = db.execute("select id from names where name = ?", (name,)).fetchone()
    db.execute("delete from param_values where name_id = ?", (name_id,))
    for seq, v in enumerate(values):
        db.execute(f"insert into param_values(name_id, seq, {column}) values (?, ?, ?)",
                   (name_id, seq, v))


class BindFilter:
    """A loopback relay in front of slapd. While it filters, it passes only the connections
    whose first request names the service account (the server's search) and drops the others
    at once (the binds of users), as a directory that went away between the two would."""

    def __init__(self, upstream_port, service_dn):
        self.upstream = upstream_port
        self.dn = service_dn.encode()
        self.filtering = False
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.uri = f"ldap://127.0.0.1:{self.sock.getsockname()[1]}/"
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.sock.close()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(c,), daemon=True).start()

    def _relay(self, c):
        with c:
            first = c.recv(65536)
            if not first or (self.filtering and self.dn not in first):
                return
            with socket.create_connection(("127.0.0.1", self.upstream)) as u:
                u.sendall(first)
                back = threading.Thread(target=self._pump, args=(u, c))
                back.start()
                self._pump(c, u)
                back.join()

    @staticmethod
    def _pump(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


@unittest.skipUnless(os.environ.get("TEST_LDAP_URI"),
                     "no test slapd: scripts/test-services.sh start, then source $SVC_DIR/env "
                     "(default /tmp/ostel-test-services/env)")
class LdapConsoleLoginTest(harness.TestCase):
    def setUp(self):
        self.base = f"ou=ldap43-it-{os.getpid()},{os.environ['TEST_LDAP_BASE']}"
        pw = subprocess.run(["slappasswd", "-h", "{SSHA}", "-s", "Dir-pass 1"],
                            capture_output=True, text=True).stdout.strip()
        ldif = (f"dn: {self.base}\nobjectClass: organizationalUnit\nou: ldap43-it-{os.getpid()}\n\n"
                f"dn: uid=li1,{self.base}\nobjectClass: inetOrgPerson\nuid: li1\ncn: li1\nsn: li1\n"
                f"mail: li1@ldap.test\nuserPassword: {pw}\n")
        r = ldap_tool("ldapadd", stdin=ldif)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(ldap_tool, "ldapdelete", "-r", self.base)

    def store_source(self, db_path, uri, service=()):
        """Stores the directory as the provider of ldap.test at uri, bound anonymously or
        as service (DN, password) for its searches."""
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE_ID], "str_value")
            for field, value in (("Name", "Directory"), ("MailDomain", "ldap.test"),
                                 ("PluginName", "ldapUserDB"), ("PluginDesc", "LDAP User DB")):
                put(db, f"UserDBProviders|{SOURCE_ID}|{field}", [value], "str_value")
            put(db, f"UserDBProviders|{SOURCE_ID}|UseInGal", [0], "bool_value")
            root = "plugins|1|ldapUserDB"
            put(db, f"{root}|SourceIDs", [SOURCE_ID], "str_value")
            put(db, f"{root}|{SOURCE_ID}|ConnectURIs", [uri], "str_value")
            for field, value in (("ConnectBaseDN", self.base), ("UserObjectclass", "inetOrgPerson"),
                                 ("UserMailAttr", "mail"),
                                 *zip(("ConnectBindDN", "ConnectPassword"), service)):
                put(db, f"{root}|{SOURCE_ID}|{field}", [value], "str_value")
        db.close()

    def test_directory_user_logs_in_with_the_directory_password(self):
        s = harness.Server(admin_password="Adm1n pass", debug=True)
        self.addCleanup(s.close)
        db_path = harness.with_sqlite_settings(s)
        self.store_source(db_path, os.environ["TEST_LDAP_URI"])
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        self.assert_directory_login(s)

    def test_without_user_binds_known_and_unknown_users_are_told_alike_and_not_counted(self):
        relay = BindFilter(urllib.parse.urlsplit(os.environ["TEST_LDAP_URI"]).port, ROOT_DN)
        self.addCleanup(relay.close)
        s = harness.Server(admin_password="Adm1n pass", debug=True)
        self.addCleanup(s.close)
        # No address is exempt, three failures ban.
        db_path = harness.with_sqlite_settings(s, ints={"MaxFailedAuthAttempts": 3},
                                               drop=("FailedAuthWhitelist",))
        self.store_source(db_path, relay.uri, (ROOT_DN, ROOT_PW))
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())

        def login(who, pw):
            c = Client(s.http_port)
            self.addCleanup(c.conn.close)
            st, r, body = c.login(who, pw)
            return st, r.getheader("Location"), UNAVAILABLE in body.decode()

        # The search finds li1 and not nobody, and no bind can be made: the same answer for
        # both, whatever the password, more often than a ban needs.
        relay.filtering = True
        tries = [(who, pw) for who in ("li1@ldap.test", "nobody@ldap.test")
                 for pw in ("Dir-pass 1", "wrong")]
        self.assertEqual([(who, pw, login(who, pw)) for who, pw in tries],
                         [(who, pw, (503, None, True)) for who, pw in tries], s.log()[-30:])
        # Binds work again: nothing was counted, li1 logs in; an unknown user is refused by
        # the directory's answer, and counted: the third bans.
        relay.filtering = False
        self.assertEqual(login("li1@ldap.test", "Dir-pass 1"), (303, "/", False))
        self.assertEqual([login("nobody@ldap.test", "wrong") for _ in range(3)],
                         [(303, "/login", False)] * 3)
        self.assertIsNotNone(s.wait_log(r"Client IP 127\.0\.0\.1 banned\."), s.log())
        self.assertEqual(s.stop(), 0, s.log())

    def test_administrator_adds_the_directory_source_from_the_console(self):
        s = harness.Server(admin_password="Adm1n pass", debug=True)
        self.addCleanup(s.close)
        db_path = harness.with_sqlite_settings(s)
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        admin = Client(s.http_port)
        self.addCleanup(admin.conn.close)
        self.assertEqual(admin.login("admin", "Adm1n pass")[0], 303)
        form = {"action": "add_usedb_provider_settings", "idx": "0",
                "provider_type": "ldapUserDB", "plugin_name": "ldapUserDB", "name": "Directory",
                "mail_domain": "LDAP.test", "use_in_gal": "off", "CacheTTL": "60",
                "ConnectURIs": os.environ["TEST_LDAP_URI"], "ConnectBindDN": ROOT_DN,
                "ConnectPassword": ROOT_PW, "ConnectBaseDN": self.base,
                "UserObjectclass": "inetOrgPerson", "UserMailAttr": "mail"}
        st, _, body = admin.request("POST", "/ctl", form)
        self.assertEqual(st, 200)
        # The answer is the list of sources, with the new one in it.
        text = body.decode()
        self.assertFalse("ошибка сервера" in text, s.log())
        self.assertTrue("<b>Directory</b>" in text, text)
        db = sqlite3.connect(db_path)
        try:
            (source,) = db.execute("select str_value from param_values join names "
                                   "on names.id = name_id where name = 'UserDBProviders'"
                                   ).fetchone()
        finally:
            db.close()
        self.assertEqual(len(source), 32)
        # The source binds with the password typed into the form.
        self.assert_directory_login(s)

    def assert_directory_login(self, s):
        """The directory user logs in with the directory password, and only with it."""
        c = Client(s.http_port)
        self.addCleanup(c.conn.close)
        st, r, _ = c.login("li1@ldap.test", "wrong")
        self.assertEqual((st, r.getheader("Location")), (303, "/login"))
        st, r, _ = c.login("LI1@ldap.test", "Dir-pass 1")
        self.assertEqual((st, r.getheader("Location")), (303, "/"), s.log())
        self.assertIsNotNone(s.wait_log(r"Auth completed\. User \[li1@ldap\.test\]"), s.log())
        self.assertNotEqual(c.request("GET", "/")[1].getheader("Location"), "/login")
        self.assertEqual(s.stop(), 0, s.log())
        self.assertNotIn("Dir-pass 1", s.log())


if __name__ == "__main__":
    unittest.main()
