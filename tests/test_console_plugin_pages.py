"""The settings-database, queue-store and tools pages of the real ostelsrv over HTTP: a
fresh node serves only the settings-database choice, refuses tampered names, relative or
".." folders and posts without Origin, and writes nothing for them."""
import os
import re
import unittest

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase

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


if __name__ == "__main__":
    unittest.main()
