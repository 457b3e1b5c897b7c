"""The SQLite settings database chosen in cfg.gob, opened by the real ostelsrv."""
import json
import os
import sqlite3
import stat
import subprocess
import unittest

import harness
from harness import NETNS, can_use_netns, wait_port_in_netns


def write_cfg(data_dir, params):
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    path = os.path.join(data_dir, "cfg.gob")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"NodeID": "", "SettingsDB": {"PluginName": "sqliteSettingsDB",
                                                "Params": params}}, f)


def read_settings(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = db.execute(
            "select names.name, param_values.seq, int_value, str_value, bool_value "
            "from names left join param_values on param_values.name_id = names.id "
            "order by names.name, seq").fetchall()
        tables = [r[0] for r in db.execute(
            "select name from sqlite_master where type = 'table' order by name")]
        system = db.execute("select count(), max(vacuum_time) from system").fetchone()
        mode = db.execute("pragma journal_mode").fetchone()[0]
    finally:
        db.close()
    values = {}
    for name, seq, i, s, b in rows:
        values.setdefault(name, [])
        if seq is not None:
            values[name].append(i if i is not None else s if s is not None else b)
    return tables, system, mode, values


class SqliteSettingsTest(harness.TestCase):
    def make(self, **kw):
        s = harness.Server(**kw)
        self.addCleanup(s.close)
        return s

    def test_first_pass_writes_defaults_and_restart_keeps_changes(self):
        if not can_use_netns():
            self.skipTest("needs root, unshare, nsenter and ip for a private network")
        s = self.make()
        settings_dir = os.path.join(s.root, "settings")
        os.makedirs(settings_dir, mode=0o700)
        write_cfg(s.data_dir, {"DatabaseDir": settings_dir})
        db_path = os.path.join(settings_dir, "settingsdb.sqlite3")

        s.start(wrapper=NETNS)
        self.assertTrue(wait_port_in_netns(s.proc.pid, s.http_port), s.log())
        self.assertEqual(stat.S_IMODE(os.stat(db_path).st_mode), 0o600)
        self.assertTrue(os.path.exists(db_path + "-wal"))  # open in write-ahead-log mode
        tables, system, mode, values = read_settings(db_path)
        self.assertEqual(tables, ["names", "param_values", "system"])
        self.assertEqual(system[0], 1)
        self.assertGreater(system[1], 0)
        self.assertEqual(mode, "wal")
        self.assertEqual(len(values), 59, sorted(values))
        self.assertEqual(values["ServerName"], ["mail.ostel.invalid"])
        self.assertEqual(values["SMTPListenPort"], [25])
        self.assertEqual(values["SMTPRetryStrategy"],
                         [300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800])
        self.assertEqual(values["FailedAuthWhitelist"], ["127.0.0.1", "::1"])
        self.assertEqual(values["Vardir"], [s.data_dir])
        self.assertEqual(values["CheckGreylist"], [1])
        self.assertEqual(values["MailStorages"], [])
        self.assertNotIn("SmtpAllowPlainForDomains", values)
        self.assertEqual(s.stop(), 0, s.log())

        # A changed setting, written while the server is down.
        db = sqlite3.connect(db_path)
        with db:
            db.execute("update param_values set int_value = 10 where name_id = "
                       "(select id from names where name = 'MaxFailedAuthAttempts')")
            db.execute("delete from names where name = 'LMTPPort'")
        db.close()

        s2 = harness.Server(home=s.home, write_ini=False)
        self.addCleanup(s2.close)
        s2.start(wrapper=NETNS)
        self.assertTrue(wait_port_in_netns(s2.proc.pid, s.http_port), s2.log())
        self.assertEqual(s2.stop(), 0, s2.log())
        _, system2, _, values2 = read_settings(db_path)
        self.assertEqual(values2["MaxFailedAuthAttempts"], [10])
        # ServerName was set, so no default was written again, not even a missing one.
        self.assertNotIn("LMTPPort", values2)
        self.assertEqual(len(values2), 58)
        self.assertEqual(system2, system)

    def test_settings_db_that_cannot_be_opened_ends_the_start(self):
        s = self.make(debug=True)
        write_cfg(s.data_dir, {"DatabaseDir": os.path.join(s.root, "no", "such", "dir")})
        s.start()
        self.assertEqual(s.wait_exit(), 0, s.log())
        self.assertTrue(any("[DEBUG]" in l and "No such file or directory" in l
                            for l in s.log()), s.log())
        self.assertFalse(os.path.exists(os.path.join(s.root, "no")))

    def test_unreadable_database_is_never_a_first_start(self):
        s = self.make(debug=True)
        settings_dir = os.path.join(s.root, "settings")
        os.makedirs(settings_dir, mode=0o700)
        db_path = os.path.join(settings_dir, "settingsdb.sqlite3")
        garbage = b"this is no sqlite database, and defaults must not replace it\n" * 100
        with open(db_path, "wb") as f:
            f.write(garbage)
        write_cfg(s.data_dir, {"DatabaseDir": settings_dir})
        s.start()
        self.assertEqual(s.wait_exit(), 0, s.log())
        self.assertTrue(any("[DEBUG]" in l for l in s.log()), s.log())
        with open(db_path, "rb") as f:
            self.assertEqual(f.read(), garbage)

    def test_another_process_beside_the_running_server(self):
        # A backup script or the sqlite3 shell opening the file while the server runs must
        # leave the shared write-ahead log in place: each side sees the other's writes, and
        # the server's last checkpoint keeps them.
        s = self.make()
        db_path = harness.with_sqlite_settings(s)
        s.start()
        self.assertIsNotNone(s.wait_log(rf"rpc server started at {s.ctl_port}$"), s.log())

        def dump_value(key):
            r = subprocess.run([harness.OSTELCTL, "dump"], env=dict(os.environ, HOME=s.home),
                               capture_output=True, text=True, timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, r.stderr)
            return next(l.split(":", 1)[1].strip() for l in r.stdout.splitlines()
                        if l.strip().startswith(key + ":"))

        self.assertEqual(dump_value("MaxFailedAuthAttempts"), "3")
        harness.sqlite_settings(db_path, {"MaxFailedAuthAttempts": 10})
        self.assertTrue(os.path.exists(db_path + "-wal"))
        self.assertEqual(dump_value("MaxFailedAuthAttempts"), "10")
        self.assertEqual(s.stop(), 0, s.log())
        self.assertEqual(read_settings(db_path)[3]["MaxFailedAuthAttempts"], [10])


if __name__ == "__main__":
    unittest.main()
