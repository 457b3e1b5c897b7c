"""The settings-database, queue-store and tools pages of the real ostelsrv over HTTP: a
fresh node serves only the settings-database choice, refuses tampered names, relative or
".." folders and posts without Origin, and writes nothing for them."""
import os
import re
import shutil
import subprocess
import time
import unittest

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase, wait_next_pass

SERVER_ERROR = "ошибка сервера"


class FreshNodeTest(ConsoleTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        cls.server.start()
        if not harness.wait_port(cls.server.http_port):
            raise RuntimeError(cls.server.log())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def admin(self):
        c = self.connect(self.server.http_port)
        st, r, _ = c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(st, 303)
        return c

    def post(self, c, form, origin=True):
        st, _, body = c.request("POST", "/ctl", form, origin=origin)
        return st, body.decode()

    def assert_nothing_written(self):
        # The node file exists from the start (its node id); it holds no choice.
        with open(os.path.join(self.server.data_dir, "cfg.gob")) as f:
            self.assertNotIn("sqliteSettingsDB", f.read())
        self.assertIsNone(self.server.wait_log(r"restart", timeout=0.1))

    def test_every_action_shows_the_settings_database_choice(self):
        c = self.admin()
        for form in (None, {"action": "main"}, {"action": "settingsdb"},
                     {"action": "smtp_queue"}, {"action": "misc_ctl", "sub_action": "main"},
                     {"action": "settingsdb_ctl", "sub_action": "main"}):
            if form is None:
                st, _, body = c.request("GET", "/ctl")
                text = body.decode()
            else:
                st, text = self.post(c, form)
            self.assertEqual(st, 200, form)
            self.assertIn("Выбор типа БД параметров", text, form)
            options = re.findall(r'<option( selected="[^"]*")? value="([^"]*)"', text)
            names = [o[1] for o in options]
            self.assertEqual(names, sorted(names))
            self.assertEqual([bool(o[0]) for o in options], [True] + [False] * (len(names) - 1))
            self.assertIn("sqliteSettingsDB", names)

    def test_refused_saves_write_nothing(self):
        c = self.admin()
        good_dir = os.path.join(self.server.root, "settings")
        cases = [
            ({"action": "edit_settingsdb", "new": "true", "settingsdb_type": "nope"}, 200),
            ({"action": "edit_settingsdb", "new": "true", "settingsdb_type": ""}, 200),
            ({"action": "save_settingsdb", "plugin_name": "nope", "DatabaseDir": good_dir}, 200),
            ({"action": "save_settingsdb", "plugin_name": "", "DatabaseDir": good_dir}, 200),
            ({"action": "save_settingsdb", "DatabaseDir": good_dir}, 200),
            ({"action": "save_settingsdb", "plugin_name": "sqliteSettingsDB",
              "DatabaseDir": "relative/dir"}, 200),
            ({"action": "save_settingsdb", "plugin_name": "sqliteSettingsDB",
              "DatabaseDir": good_dir + "/../x"}, 200),
        ]
        for form, status in cases:
            st, text = self.post(c, form)
            self.assertEqual(st, status, form)
            self.assertIn(SERVER_ERROR, text, form)
        st, _ = self.post(c, {"action": "save_settingsdb", "plugin_name": "sqliteSettingsDB",
                              "DatabaseDir": good_dir}, origin=False)
        self.assertEqual(st, 403)
        self.assert_nothing_written()

    def test_check_shows_the_plugins_error_and_keeps_the_values(self):
        c = self.admin()
        for folder in ("relative/dir", "/tmp/../etc"):
            st, text = self.post(c, {"action": "settingsdb_check", "new": "true",
                                     "settingsdb_type": "sqliteSettingsDB",
                                     "plugin_name": "sqliteSettingsDB", "DatabaseDir": folder})
            self.assertEqual(st, 200)
            self.assertIn("Настройка новой БД параметров", text)
            box = re.search(r'<div class="alert alert-danger" role="alert">(.*?)</div>', text, re.S)
            self.assertIsNotNone(box, text)
            self.assertNotIn(".cpp", box.group(1))
            self.assertIn(f'value="{folder}"', text)
            self.assertRegex(text, r'name="new"[^>]*value="true"|value="true"[^>]*name="new"')
        checked = os.path.join(self.server.root, "checked")
        os.makedirs(checked, exist_ok=True)
        st, text = self.post(c, {"action": "settingsdb_check", "new": "true",
                                 "settingsdb_type": "sqliteSettingsDB",
                                 "plugin_name": "sqliteSettingsDB", "DatabaseDir": checked})
        self.assertIn('<div class="alert alert-success" role="alert">Проверка пройдена</div>', text)
        self.assert_nothing_written()


def stored_setting(db_path, key):
    import sqlite3
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        row = db.execute("select str_value from param_values join names on names.id = name_id "
                         "where names.name = ?", (key,)).fetchone()
    finally:
        db.close()
    return row[0] if row else None


@unittest.skipUnless(os.environ.get("TEST_PG_HOST") and shutil.which("psql"),
                     "needs the shared PostgreSQL (scripts/test-services.sh)")
class PgsqlQueueFormTest(ConsoleTestCase):
    DB = "console25_queue_form"
    PASS = "Qu3ue-secret"

    def psql(self, sql, db="postgres"):
        return subprocess.run(["psql", "-X", "-q", "-tA", "-h", os.environ["TEST_PG_HOST"],
                               "-p", os.environ["TEST_PG_PORT"], "-U", os.environ["TEST_PG_USER"],
                               "-d", db, "-v", "ON_ERROR_STOP=1", "-c", sql],
                              check=True, capture_output=True, text=True,
                              timeout=harness.DEADLINE).stdout.strip()

    def test_password_rows_never_carry_a_value(self):
        self.psql(f"drop database if exists {self.DB}")
        self.psql(f"create database {self.DB}")
        self.addCleanup(self.psql, f"drop database if exists {self.DB} with (force)")
        s = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        self.addCleanup(s.close)
        db = harness.with_sqlite_settings(s)
        s.start()
        self.addCleanup(s.stop)
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        c = self.connect(s.http_port)
        c.login("admin", ADMIN_PASSWORD)
        saved = s.mark()
        form = {"action": "save_smtp_queue", "new": "true", "queue_type": "pgsqlSmtpQueue",
                "plugin_name": "pgsqlSmtpQueue", "Host": os.environ["TEST_PG_HOST"],
                "Port": os.environ["TEST_PG_PORT"], "Db": self.DB,
                "User": os.environ["TEST_PG_USER"], "Pass": self.PASS, "MaxConn": "3",
                "MaxQueueItems": "20"}
        st, _, body = c.request("POST", "/ctl", form)
        self.assertIn("Изменить параметры", body.decode())
        key = "plugins|3|pgsqlSmtpQueue|Pass"
        self.assertEqual(stored_setting(db, key), self.PASS)
        # After the restart the pass opens the queue: its tables appear.
        harness.wait_for(lambda: self.psql(
            "select count(*) from pg_tables where tablename = 'smtp_queue'", self.DB) == "1",
                         interval=0.3)
        self.assertEqual(self.psql(
            "select count(*) from pg_tables where tablename = 'smtp_queue'", self.DB), "1")

        # The old pass's console answers until the restart: the new pass's is waited for.
        self.assertIsNotNone(wait_next_pass(s, saved), s.log())
        s.wait_ports(s.http_port)
        c = self.connect(s.http_port)
        c.login("admin", ADMIN_PASSWORD)
        st, _, body = c.request("POST", "/ctl", {"action": "edit_smtp_queue"})
        text = body.decode()
        self.assertIn("Редактирование параметров очереди SMTP", text)
        self.assertNotIn(self.PASS, text)
        self.assertRegex(text, r'<input[^>]*name="Pass"[^>]*type="password"(?![^>]*value="[^"])')

        # Saved with the field left empty: the stored password stays.
        del form["new"]
        form["Pass"] = ""
        saved = s.mark()
        c.request("POST", "/ctl", form)
        self.assertEqual(stored_setting(db, key), self.PASS)

        # A failing check never echoes the typed password.
        bad = dict(form, action="smtp_queue_check", Port=str(harness.free_port()),
                   Pass="Typed-pw-77")
        self.assertIsNotNone(wait_next_pass(s, saved), s.log())
        s.wait_ports(s.http_port)
        c = self.connect(s.http_port)
        c.login("admin", ADMIN_PASSWORD)
        st, _, body = c.request("POST", "/ctl", bad)
        text = body.decode()
        self.assertIn("alert-danger", text)
        self.assertNotIn("Typed-pw-77", text)
        self.assertNotIn("Typed-pw-77", s.log())

        # A control panel without its page action.
        st, _, body = c.request("POST", "/ctl", {"action": "smtp_queue_ctl",
                                                 "PluginName": "pgsqlSmtpQueue"})
        self.assertIn(SERVER_ERROR, body.decode())


# Runs inside the server's network namespace: logs in, saves a good SQLite choice, and after
# the time a restart would take asks for the console again.
UNWRITABLE_SAVE = """
import sys, time
from test_console import Client
port, folder, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = Client(port)
c.login("admin", password)
st, _, body = c.request("POST", "/ctl", {"action": "save_settingsdb", "new": "true",
    "settingsdb_type": "sqliteSettingsDB", "plugin_name": "sqliteSettingsDB",
    "DatabaseDir": folder})
print(st, "ошибка сервера" in body.decode())
time.sleep(2)
st, _, body = c.request("GET", "/ctl")
print(st, "Выбор типа БД параметров" in body.decode())
"""


@unittest.skipUnless(harness.can_use_netns(), "needs network namespaces")
class UnwritableNodeFileTest(harness.TestCase):
    def test_failed_write_answers_an_error_and_keeps_serving(self):
        s = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        self.addCleanup(s.close)
        s.start(wrapper=harness.NETNS)
        self.addCleanup(s.stop)
        self.assertTrue(harness.wait_port_in_netns(s.proc.pid, s.http_port), s.log())
        cfg = os.path.join(s.data_dir, "cfg.gob")
        os.remove(cfg)
        os.mkdir(cfg)
        folder = os.path.join(s.root, "settings")
        os.makedirs(folder, mode=0o700)
        r = subprocess.run(["nsenter", "-t", str(s.proc.pid), "-n", "/usr/bin/python3", "-c",
                            UNWRITABLE_SAVE, str(s.http_port), folder, ADMIN_PASSWORD],
                           capture_output=True, text=True, timeout=harness.DEADLINE,
                           cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(r.stdout.split("\n")[:2], ["200 True", "200 True"], (r.stderr, s.log()))
        self.assertIsNone(s.proc.poll())
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
