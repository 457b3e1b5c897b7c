"""The main settings driven in a real browser (headless Chromium): the server name, a list
written with capitals, inner spaces and blank lines, and the access-list switch changed and
confirmed; the answer shows the normalised values under the new menu; after the restart the
dashboard shows the new name, and a mailbox user of a JSON source sees the profile."""
import os
import sqlite3
import unittest

import cdp
import harness
from test_console import ADMIN_PASSWORD, wait_next_pass
from test_console_dashboard import write_registry
from test_json_userdb import put


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "chromium is not installed")
class SettingsBrowserTest(harness.TestCase):
    def setUp(self):
        self.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        self.addCleanup(self.server.close)
        db_path = harness.with_sqlite_settings(self.server)
        write_registry(self.server, db_path)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "SmtpAcl", [0], "bool_value")
        db.close()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.assertTrue(harness.wait_port(self.server.http_port), self.server.log())
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.base = f"http://127.0.0.1:{self.server.http_port}"

    def js(self, expression):
        return self.browser.evaluate(expression)

    def login(self, user, password):
        self.browser.navigate(self.base + "/")
        self.browser.click_and_wait_load(
            f"document.getElementById('username').value = {user!r};"
            f"document.getElementById('password').value = {password!r};"
            "document.querySelector('input[type=submit]').click();")

    def menu(self):
        return self.js("Array.from(document.querySelectorAll('#menu input[type=submit]'))"
                       ".map(e => e.value)")

    def menu_click(self, caption):
        self.browser.click_and_wait_load(
            "Array.from(document.querySelectorAll('#menu input[type=submit]'))"
            f".find(e => e.value === {caption!r}).click()")

    def field(self, name):
        return self.js(f"document.querySelector('form [name={name}]').value")

    def test_change_confirm_restart_dashboard_and_profile(self):
        b = self.browser
        self.login("admin", ADMIN_PASSWORD)
        self.assertNotIn("Белый. IP серверов отправителей", self.menu())
        self.menu_click("Основные настройки")
        self.assertEqual(self.js("document.title"), "Панель управления Ostel | Основные настройки")
        self.js("document.querySelector('form [name=ServerName]').value = '  mx.browser.test '")
        self.js("document.querySelector('form [name=FailedAuthWhitelist]').value = "
                "'192.168.0.0 / 24\\n\\n  Trusted.Example.TEST  \\n\\n'")
        # The visible box keeps its hidden field in step.
        self.js("document.getElementById('SmtpAcl').click()")
        self.assertEqual(self.field("SmtpAcl"), "on")

        b.accept_dialogs = True
        saved = self.server.mark()
        b.click_and_wait_load("document.querySelector('.col.py-3 form input[type=submit]').click()")
        self.assertEqual(b.dialogs, ["Сервер будет перезапущен"])
        self.assertEqual(self.field("ServerName"), "mx.browser.test")
        self.assertEqual(self.field("FailedAuthWhitelist"), "192.168.0.0/24\ntrusted.example.test")
        self.assertTrue(self.js("document.getElementById('SmtpAcl').checked"))
        self.assertIn("Белый. IP серверов отправителей", self.menu())

        # The old pass answers until the restart: the new pass's console is waited for.
        self.assertIsNotNone(wait_next_pass(self.server, saved), self.server.log())
        self.server.wait_ports(self.server.http_port)

        shown = [""]

        def main_page():
            b.navigate(self.base + "/ctl")
            shown[0] = self.js("(document.querySelector('.col.py-3') || {textContent: ''})"
                               ".textContent")
            return "Рекомендации для зоны DNS" in shown[0]

        harness.wait_for(main_page, interval=0.3)
        text = shown[0]
        self.assertIn("Почтовые ящики", text)
        self.assertIn("mx.browser.test", self.js(
            "document.querySelector('textarea[disabled]').value"))

        self.menu_click("Выход")
        self.login("bob@example.test", "bob pw")
        self.assertEqual(self.js("location.pathname"), "/user_ctl")
        self.assertEqual(self.js("document.title"),
                         "Панель управления Ostel | Профиль пользователя: bob@example.test")
        rows = self.js("Array.from(document.querySelectorAll('.col.py-3 table table tr'))"
                       ".map(r => Array.from(r.cells).map(c => c.textContent.trim()))")
        self.assertIn(["Server", "mx.browser.test"], rows)
        self.assertIn(["Логин/Имя пользователя", "bob@example.test"], rows)


if __name__ == "__main__":
    unittest.main()
