"""A user of an LDAP directory logs in to the console of the real ostelsrv with the
directory password; the mail domain's user-database provider is the LDAP plugin, reading
the shared test slapd, stored beforehand or added by the administrator from the console."""
import os
import sqlite3
import subprocess
import unittest

import harness
from test_console import Client

ROOT_DN = "cn=admin,dc=example,dc=test"
ROOT_PW = "secret"
SOURCE_ID = "0123456789abcdef0123456789abcdef"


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


@unittest.skipUnless(os.environ.get("TEST_LDAP_URI"),
                     "no test slapd: scripts/test-services.sh start, then source $SVC_DIR/env "
                     "(default /tmp/ostel-test-services/env)")
class LdapConsoleLoginTest(unittest.TestCase):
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

    def test_directory_user_logs_in_with_the_directory_password(self):
        s = harness.Server(admin_password="Adm1n pass", debug=True)
        self.addCleanup(s.close)
        db_path = harness.with_sqlite_settings(s)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE_ID], "str_value")
            for field, value in (("Name", "Directory"), ("MailDomain", "ldap.test"),
                                 ("PluginName", "ldapUserDB"), ("PluginDesc", "LDAP User DB")):
                put(db, f"UserDBProviders|{SOURCE_ID}|{field}", [value], "str_value")
            put(db, f"UserDBProviders|{SOURCE_ID}|UseInGal", [0], "bool_value")
            root = "plugins|1|ldapUserDB"
            put(db, f"{root}|SourceIDs", [SOURCE_ID], "str_value")
            put(db, f"{root}|{SOURCE_ID}|ConnectURIs", [os.environ["TEST_LDAP_URI"]], "str_value")
            for field, value in (("ConnectBaseDN", self.base), ("UserObjectclass", "inetOrgPerson"),
                                 ("UserMailAttr", "mail")):
                put(db, f"{root}|{SOURCE_ID}|{field}", [value], "str_value")
        db.close()
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        self.assert_directory_login(s)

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
