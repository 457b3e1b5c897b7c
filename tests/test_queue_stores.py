"""ostelsrv with each queue store chosen in its SQLite settings database: the store opens
(and migrates) its database and the SMTP and IMAP listeners run; a PostgreSQL server of the
test's own that is stopped and started again leaves the pass running."""
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import unittest

import yaml

import harness


def set_settings(db_path, strs=None, ints=None):
    """Writes settings while the server is down: texts (a list is a text list), integers and
    booleans (Python bool)."""
    db = sqlite3.connect(db_path)
    try:
        with db:
            items = list((strs or {}).items()) + list((ints or {}).items())
            for key, value in items:
                db.execute("insert or ignore into names(name) values(?)", (key,))
                nid = db.execute("select id from names where name = ?", (key,)).fetchone()[0]
                db.execute("delete from param_values where name_id = ?", (nid,))
                values = value if isinstance(value, list) else [value]
                column = ("bool_value" if isinstance(values[0], bool) else
                          "int_value" if isinstance(values[0], int) else "str_value")
                for seq, v in enumerate(values):
                    db.execute(f"insert into param_values(name_id, seq, {column}) "
                               "values(?, ?, ?)", (nid, seq, v))
    finally:
        db.close()


def json_user_db(root):
    """A JSON user database chosen as the one user database provider."""
    users = os.path.join(root, "users")
    os.makedirs(users, mode=0o700)
    return {"UserDBProviders": ["jsonsrc"], "UserDBProviders|jsonsrc|Name": "users",
            "UserDBProviders|jsonsrc|MailDomain": "example.test",
            "UserDBProviders|jsonsrc|PluginName": "jsonFileUserDB",
            "UserDBProviders|jsonsrc|PluginDesc": "JSON File User DB",
            "UserDBProviders|jsonsrc|UseInGal": False,
            "plugins|1|jsonFileUserDB|SourceIDs": ["jsonsrc"],
            "plugins|1|jsonFileUserDB|jsonsrc|Dir": users}


def get_int(db_path, key):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("select int_value from param_values where name_id = "
                          "(select id from names where name = ?)", (key,)).fetchone()[0]
    finally:
        db.close()


def pg_bin():
    dirs = sorted(d for d in os.listdir("/usr/lib/postgresql") if d.isdigit())
    return f"/usr/lib/postgresql/{dirs[-1]}/bin" if dirs else None


class PrivatePg:
    """A PostgreSQL server of the test's own (trust logins on loopback), so that it can be
    stopped and started; the shared test server is never touched."""

    def __init__(self):
        self.bin = pg_bin()
        self.dir = tempfile.mkdtemp(prefix="ostel-queue-pg-")
        self.port = harness.free_port()
        try:
            if os.geteuid() == 0:
                shutil.chown(self.dir, "postgres")
            self._run("initdb", "-D", f"{self.dir}/data", "-U", "postgres", "-A", "trust",
                      "--no-sync")
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def _run(self, tool, *args):
        cmd = [f"{self.bin}/{tool}", *args]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", "postgres", "--", *cmd]
        subprocess.run(cmd, check=True, capture_output=True, timeout=harness.DEADLINE)

    def start(self):
        self._run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log", "-w", "-o",
                  f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off",
                  "start")

    def stop(self):
        self._run("pg_ctl", "-D", f"{self.dir}/data", "-m", "fast", "-w", "stop")

    def psql(self, sql):
        return subprocess.run(["psql", "-X", "-q", "-tA", "-h", "127.0.0.1", "-p", str(self.port),
                               "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1",
                               "-c", sql], check=True, capture_output=True, text=True).stdout

    def close(self):
        try:
            self._run("pg_ctl", "-D", f"{self.dir}/data", "-m", "immediate", "-w", "stop")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class QueueStoresTest(harness.TestCase):
    def start_server(self, strs, ints=None):
        s = harness.Server(debug=True)
        self.addCleanup(s.close)
        db = harness.with_sqlite_settings(s)
        set_settings(db, strs, ints)
        s.start()
        smtp, imap = get_int(db, "SMTPListenPort"), get_int(db, "IMAPListenPort")
        self.assertTrue(harness.wait_port(imap), s.log())
        self.assertTrue(harness.wait_port(smtp), s.log())
        # The SMTP listener runs only with an open queue store: its greeting says it runs.
        with socket.create_connection(("127.0.0.1", smtp), timeout=harness.DEADLINE) as c:
            self.assertRegex(c.makefile("rb").readline(), rb"^[245]\d\d[ -]")
        return s, imap

    def test_sqlite_store(self):
        root = tempfile.mkdtemp(prefix="ostel-queue-")
        self.addCleanup(shutil.rmtree, root, True)
        qdir = os.path.join(root, "queue")
        s, _ = self.start_server({"SmtpQueue": "sqliteFilesSmtpQueue",
                                  "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir": qdir,
                                  **json_user_db(root)})
        meta = os.path.join(qdir, "meta")
        self.assertEqual(os.stat(meta).st_mode & 0o777, 0o700)
        db = sqlite3.connect(f"file:{meta}/smtp_queue.sqlite3?mode=ro", uri=True)
        try:
            self.assertEqual(db.execute("select version, dirty from schema_migrations").fetchall(),
                             [(2, 0)])
        finally:
            db.close()
        self.assertTrue(harness.wait_port(s.ctl_port), s.log())
        dump = subprocess.run([harness.OSTELCTL, "dump"], env=dict(os.environ, HOME=s.home),
                              capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(dump.returncode, 0, dump.stdout + dump.stderr + "\n".join(s.log()[-10:]))
        doc = yaml.safe_load(dump.stdout)
        self.assertEqual(doc["SMTPQueue"]["Config"], {"SMTPQueueDir": qdir})
        self.assertEqual([u["PluginName"] for u in doc["UserDatabases"]], ["jsonFileUserDB"])
        self.assertEqual(s.stop(), 0)

    def test_pgsql_store(self):
        if not pg_bin() or not shutil.which("psql"):
            self.skipTest("no PostgreSQL server binaries")
        pg = PrivatePg()
        self.addCleanup(pg.close)
        pg.start()
        pg.psql("create database queue_it")
        root = "plugins|3|pgsqlSmtpQueue|"
        s, imap = self.start_server(
            {"SmtpQueue": "pgsqlSmtpQueue", root + "Host": "127.0.0.1", root + "Db": "queue_it",
             root + "User": "postgres", root + "Pass": "unused by trust"},
            {root + "Port": pg.port, root + "MaxConn": 3, root + "MaxQueueItems": 20})

        def sql(q):
            return subprocess.run(["psql", "-X", "-q", "-tA", "-h", "127.0.0.1", "-p",
                                   str(pg.port), "-U", "postgres", "-d", "queue_it", "-c", q],
                                  check=True, capture_output=True, text=True).stdout.strip()

        self.assertEqual(sql("select version from schema_migrations where not dirty"), "5")
        # The configuration dump names the store and its settings, never its password.
        self.assertTrue(harness.wait_port(s.ctl_port), s.log())
        dump = subprocess.run([harness.OSTELCTL, "dump"], env=dict(os.environ, HOME=s.home),
                              capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertNotIn("unused by trust", dump.stdout)
        queue = yaml.safe_load(dump.stdout)["SMTPQueue"]
        self.assertEqual(queue["PluginName"], "pgsqlSmtpQueue")
        self.assertEqual(queue["Config"]["Db"], "queue_it")
        self.assertEqual(queue["Config"]["Port"], pg.port)
        # A server that goes away and comes back leaves the pass running; its store closes
        # cleanly at the end. (Nothing of the pass uses the store between its start and its
        # end yet; the store's reconnection rule is tested on a stopped server beside it.)
        pg.stop()
        self.assertFalse(harness.wait_for(lambda: s.proc.poll() is not None, timeout=1),
                         s.log())
        self.assertTrue(harness.wait_port(imap))
        pg.start()
        self.assertEqual(sql("select count(*) from smtp_queue"), "0")
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
