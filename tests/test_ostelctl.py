"""ostelctl dump against the control service of the real ostelsrv."""
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import yaml

import harness
from test_json_userdb import put

GENERAL_KEYS = [
    "ServerName", "SMTPListenIP", "SMTPListenPort", "SMTPSListenPort", "SMTPRetryStrategy",
    "SMTPMaxClients", "QueueConcurrentJobs", "LMTPDelivery", "LMTPHost", "LMTPPort",
    "IMAPListenIP", "IMAPListenPort", "IMAPSListenPort", "IMAPMaxClients", "IMAPPathSep",
    "WebInboxCn", "MsgSizeLimit", "MilterScan", "MilterHostPort", "MilterNetTimeout",
    "LocalhostIP", "FullallowedHosts", "AllowEmptySenderForFullallowedHosts", "Vardir", "SslCert",
    "SslKey", "RemoteTLSMinVer", "MasterUserSep", "GreylistRecordLifetimeHours",
    "WhitelistRecordLifetimeHours", "CleanExpiredGreyrecordsIntervalSec",
    "DnsblListedAtThreshold", "GreylistSkipDomains", "BlockSpfFailedSenders",
    "AllowSPFNoneOrNeutral", "AuthNeedTLS", "AuthSecurity", "MaxFailedAuthAttempts",
    "FailedAuthLookupMinutes", "BanTimeMinutes", "FailedAuthWhitelist", "CheckGreylist",
    "CheckWhitelist", "CheckDnsbl", "LogConnOpenClose", "SmtpAcl", "AllowNotifyExternalUsers",
    "RetryBeforeNotify", "MigrationMode",
]


def keys_anywhere(node):
    if isinstance(node, dict):
        for k, v in node.items():
            yield k
            yield from keys_anywhere(v)
    elif isinstance(node, list):
        for item in node:
            yield from keys_anywhere(item)


def ostelctl(home, *args, wrapper=()):
    return subprocess.run([*wrapper, harness.OSTELCTL, *args], env=dict(os.environ, HOME=home),
                          capture_output=True, text=True, timeout=harness.DEADLINE)


@unittest.skipIf(os.path.exists("/etc/ostel.conf"), "/etc/ostel.conf would be read instead")
class OstelctlTest(harness.TestCase):
    def make(self, **kw):
        s = harness.Server(**kw)
        self.addCleanup(s.close)
        return s

    def test_dump_prints_the_configuration(self):
        s = self.make()
        db = harness.with_sqlite_settings(s, ints={"MsgSizeLimit": 1000000})
        s.start()
        self.assertTrue(harness.wait_port(s.ctl_port), s.log())
        self.assertIsNotNone(s.wait_log(rf"^<6>\[System\] rpc server started at {s.ctl_port}$"))

        r = ostelctl(s.home, "dump")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("\n\n"), r.stdout[-40:])
        self.assertTrue(r.stdout.startswith("ServerVersion: v"), r.stdout[:40])
        self.assertIn("\nGeneral:\n    ServerName: mail.ostel.invalid\n", r.stdout)
        self.assertIn("\n    SMTPRetryStrategy:\n        - 300\n        - 600\n", r.stdout)
        self.assertIn("\n    MasterUserSep: '*'\n", r.stdout)
        self.assertIn("\n    MsgSizeLimit: 1000000\n", r.stdout)
        self.assertIn("\n    MilterHostPort: \"\"\n", r.stdout)
        self.assertTrue(r.stdout.endswith("MailStorages: []\nUserDatabases: []\nSMTPQueue: null\n\n"),
                        r.stdout[-120:])

        doc = yaml.safe_load(r.stdout)
        self.assertEqual(list(doc), ["ServerVersion", "General", "SettingsDb", "MailStorages",
                                     "UserDatabases", "SMTPQueue"])
        self.assertEqual(list(doc["General"]), GENERAL_KEYS)
        g = doc["General"]
        self.assertEqual(g["IMAPListenPort"], self.port_of(db, "IMAPListenPort"))
        self.assertEqual(g["FailedAuthWhitelist"], ["127.0.0.1", "::1"])
        self.assertIs(g["CheckWhitelist"], False)  # no setting writes it
        self.assertEqual(doc["SettingsDb"], {
            "Name": "sqliteSettingsDB", "PluginName": "sqliteSettingsDB",
            "Description": doc["SettingsDb"]["Description"],
            "Config": {"DatabaseDir": os.path.dirname(db)}})
        self.assertEqual(doc["MailStorages"], [])
        self.assertIsNone(doc["SMTPQueue"])
        for key in keys_anywhere(doc):
            self.assertFalse(key.lower().endswith(("pass", "password")), key)

        # Nothing changed in between: the same record again.
        self.assertEqual(ostelctl(s.home, "dump").stdout, r.stdout)
        self.assertEqual(s.stop(), 0, s.log())
        self.assertIn("<6>[System] rpc server stopped successfully", s.log())

    def test_storage_and_source_parts_leave_their_passwords_out(self):
        # A PostgreSQL storage with a smart host and an LDAP source, each with passwords;
        # neither server has to answer for the dump.
        s = self.make()
        db_path = harness.with_sqlite_settings(s)
        source = "ab" * 16
        pg, udb = "plugins|2|pgStorage|pg.test|", f"UserDBProviders|{source}|"
        ldap = f"plugins|1|ldapUserDB|{source}|"
        pg_port, ldap_uri = harness.free_port(), f"ldap://127.0.0.1:{harness.free_port()}"
        texts = {"MailStorages": "pg.test", "MailStorages|pg.test|PluginName": "pgStorage",
                 "MailStorages|pg.test|PluginDesc": "PostgreSQL",
                 "plugins|2|pgStorage|mailDomains": "pg.test", pg + "Host": "127.0.0.1",
                 pg + "MboxesDb": "mail", pg + "User": "ostel", pg + "Pass": "Pg pw 1",
                 pg + "Trash": "Корзина", pg + "SmartHost|Host": "mx.test",
                 pg + "SmartHost|User": "relay", pg + "SmartHost|Pass": "Relay pw 1",
                 "UserDBProviders": source, udb + "Name": "Directory",
                 udb + "MailDomain": "pg.test", udb + "PluginName": "ldapUserDB",
                 udb + "PluginDesc": "LDAP", "plugins|1|ldapUserDB|SourceIDs": source,
                 ldap + "ConnectURIs": ldap_uri, ldap + "ConnectBindDN": "cn=reader",
                 ldap + "ConnectPassword": "Ldap pw 1"}
        ints = {pg + "Port": pg_port, pg + "MaxConn": 3, pg + "SmartHost|Port": 2525}
        db = sqlite3.connect(db_path)
        with db:
            for key, value in texts.items():
                put(db, key, [value])
            for key, value in ints.items():
                put(db, key, [value], "int_value")
        db.close()
        s.start()
        self.assertTrue(harness.wait_port(s.ctl_port), s.log())

        r = ostelctl(s.home, "dump")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for secret in ("Pg pw 1", "Relay pw 1", "Ldap pw 1"):
            self.assertNotIn(secret, r.stdout + r.stderr)
        doc = yaml.safe_load(r.stdout)
        for key in keys_anywhere(doc):
            self.assertFalse(key.lower().endswith(("pass", "password")), key)
        [storage] = doc["MailStorages"]
        self.assertEqual(storage["MailDomain"], "pg.test")
        self.assertEqual(storage["Config"], {
            "Host": "127.0.0.1", "Port": pg_port, "MboxesDb": "mail", "User": "ostel",
            "MaxConn": 3, "IMAPDefaultFolders": {**dict.fromkeys(
                ("Archive", "Drafts", "Junk", "Recovery", "Sent", "SharedRoot"), ""),
                "Trash": "Корзина"},
            "RecoveryEnabled": False,
            "SmartHost": {"Host": "mx.test", "Port": 2525, "User": "relay"},
            "DefaultUserQuota": 0, "TrashAdditionalQuota": 0, "QuotaNotifyThreshold": 90})
        [users] = doc["UserDatabases"]
        self.assertEqual((users["Name"], users["PluginName"]), ("Directory", "ldapUserDB"))
        config = users["Config"]
        self.assertEqual(len(config), 39)  # every settings key but the password
        self.assertEqual(config["CacheTTL"], 10)
        self.assertEqual((config["ConnectBindDN"], config["ConnectURIs"]),
                         ("cn=reader", [ldap_uri]))
        self.assertEqual(s.stop(), 0, s.log())

    @staticmethod
    def port_of(db, key):
        import sqlite3
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            return conn.execute("select int_value from param_values join names on "
                                "names.id = name_id where names.name = ?", (key,)).fetchone()[0]
        finally:
            conn.close()

    def test_no_control_service_without_settings_db(self):
        # Nothing listens on the control port: the first failed attempt ends the dial, and
        # the error names the address it tried.
        s = self.make()
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        r = ostelctl(s.home, "dump")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(
            f"command exited with error: no connection to the control service at "
            f"127.0.0.1:{s.ctl_port} (ctlPort of the INI file)"), r.stdout)
        self.assertIn("\n\nTRACE: \n", r.stdout)
        self.assertEqual(s.stop(), 0)

    def test_port_zero_dials_8899(self):
        if not harness.can_use_netns():
            self.skipTest("needs root and unshare for a private network")
        s = self.make(write_ini=False)
        with open(os.path.join(s.home, "ostel.conf"), "w") as f:
            f.write(f"[global]\ndataDir = {s.data_dir}\n[Log]\ndebug = false\n"
                    "[WEB]\nadminPassword =\nhttpPort = 1\nhttpsPort = 2\nctlPort = 0\n")
        # Inside a network of its own, something listens on 8899 and notes the connection;
        # it speaks no gRPC, so the dial still fails at its deadline.
        # The tool starts once the listener has made its file, after it listens.
        listener = ("import socket, sys\n"
                    "s = socket.socket(); s.bind(('127.0.0.1', 8899)); s.listen(5)\n"
                    "open(sys.argv[1], 'w').close()\n"
                    f"s.settimeout({harness.DEADLINE}); c, _ = s.accept()\n"
                    "print('accepted', flush=True)\n"
                    f"c.settimeout({harness.DEADLINE})\n"
                    "try:\n  c.recv(100)\nexcept OSError:\n  pass\n")
        listening = os.path.join(s.root, "listening")
        polls = int(harness.DEADLINE / 0.05)
        script = ('ip link set lo up && { /usr/bin/python3 -c "$1" "$2" & } && i=0 && '
                  f'while [ ! -e "$2" ] && [ $i -lt {polls} ]; do sleep 0.05; i=$((i+1)); done; '
                  '"$0" dump; echo "rc=$?"; wait')
        r = subprocess.run(["unshare", "-n", "sh", "-c", script, harness.OSTELCTL, listener,
                            listening],
                           env=dict(os.environ, HOME=s.home), capture_output=True, text=True,
                           timeout=harness.DEADLINE)
        self.assertIn("accepted", r.stdout)
        self.assertIn("command exited with error: ", r.stdout)
        self.assertIn(" 127.0.0.1:8899 ", r.stdout)
        self.assertIn("rc=1", r.stdout)

    def test_without_a_settings_file_says_which_it_needs_and_writes_none(self):
        home = tempfile.mkdtemp(prefix="ostel-ctl-home-")
        self.addCleanup(shutil.rmtree, home, True)
        r = ostelctl(home, "dump")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertIn(os.path.join(home, "ostel.conf"), r.stderr)
        self.assertIn("/etc/ostel.conf", r.stderr)
        self.assertEqual(os.listdir(home), [])

    def test_missing_ini_section_exits_1(self):
        s = self.make(write_ini=False)
        with open(os.path.join(s.home, "ostel.conf"), "w") as f:
            f.write(f"[global]\ndataDir = {s.data_dir}\n[Log]\ndebug = false\n")
        r = ostelctl(s.home, "dump")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("[SYSTEM] Invalid INI section (WEB)", r.stderr)

    def test_only_the_dump_command(self):
        s = self.make()
        r = ostelctl(s.home, "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("dump server configuration", r.stdout)
        self.assertNotEqual(ostelctl(s.home, "undump").returncode, 0)

    def test_help_needs_no_settings_file(self):
        home = tempfile.mkdtemp(prefix="ostel-ctl-home-")
        self.addCleanup(shutil.rmtree, home, True)
        for args, ok in (((), True), (("--help",), True), (("dump", "--help"), True),
                         (("-h",), True), (("undump",), False)):
            with self.subTest(args=args):
                r = ostelctl(home, *args)
                self.assertEqual(r.returncode == 0, ok, r.stdout + r.stderr)
                self.assertIn("dump", r.stdout + r.stderr)
                self.assertNotIn("ostel.conf", r.stdout + r.stderr)
                self.assertNotIn("TRACE", r.stdout + r.stderr)
        self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    unittest.main()
