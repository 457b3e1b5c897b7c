"""The PostgreSQL settings database chosen in cfg.gob, opened by the real ostelsrv."""
import json
import os
import subprocess
import unittest
import uuid

import harness
from harness import NETNS, can_use_netns, wait_port_in_netns


def psql(db, sql):
    env = dict(os.environ, PGDATABASE=db)
    return subprocess.run(["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          env=env, check=True, capture_output=True, text=True).stdout


class PgSettingsTest(harness.TestCase):
    def setUp(self):
        if not os.environ.get("TEST_PG_DATA"):
            self.skipTest("no test PostgreSQL server (TEST_PG_* unset)")
        if not can_use_netns():
            self.skipTest("needs root, unshare, nsenter and ip for a private network")
        self.db = "settings_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {self.db}")
        self.addCleanup(psql, "postgres", f"DROP DATABASE IF EXISTS {self.db} WITH (FORCE)")

    def test_first_pass_writes_defaults_restart_keeps_changes(self):
        s = harness.Server(debug=True)
        self.addCleanup(s.close)
        os.makedirs(s.data_dir, mode=0o700)
        # The server runs in a private network; it reaches PostgreSQL through the
        # server's Unix socket directory, which the file system shares.
        socket_dir = os.path.dirname(os.environ["TEST_PG_DATA"])
        params = {"Host": socket_dir, "Port": os.environ["TEST_PG_PORT"], "Db": self.db,
                  "User": os.environ["TEST_PG_USER"], "Pass": "unused-by-trust-auth", "MaxConn": "4"}
        fd = os.open(os.path.join(s.data_dir, "cfg.gob"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"NodeID": "", "SettingsDB": {"PluginName": "pgsqlSettingsDB",
                                                    "Params": params}}, f)
        s.start(wrapper=NETNS)
        self.assertTrue(wait_port_in_netns(s.proc.pid, s.http_port), s.log())
        self.assertEqual(psql(self.db, "select str_value[1] from settings where name = 'ServerName'"),
                         "mail.ostel.invalid\n")
        self.assertEqual(psql(self.db, "select int_value from settings where name = 'SMTPListenPort'"),
                         "{25}\n")
        node_id = json.load(open(os.path.join(s.data_dir, "cfg.gob")))["NodeID"]
        # The heartbeat writes its key from a thread of its own.
        self.assertTrue(harness.wait_for(lambda: psql(
            self.db, f"select count(*) from settings where name = 'node|lastSeen|{node_id}'")
            == "1\n"), s.log())
        self.assertEqual(s.stop(), 0, s.log())

        psql(self.db, "update settings set int_value = '{10}' where name = 'MaxFailedAuthAttempts'")
        s2 = harness.Server(home=s.home, write_ini=False)
        self.addCleanup(s2.close)
        s2.start(wrapper=NETNS)
        self.assertTrue(wait_port_in_netns(s2.proc.pid, s.http_port), s2.log())
        self.assertEqual(s2.stop(), 0, s2.log())
        self.assertEqual(psql(self.db, "select int_value from settings where name = "
                                       "'MaxFailedAuthAttempts'"), "{10}\n")


if __name__ == "__main__":
    unittest.main()
