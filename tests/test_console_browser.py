"""A real browser (headless Chromium) logs in to the console of the real ostelsrv through the
login page, sees the page skeleton with its menus, its style sheet and scripts, and logs out."""
import os
import unittest

import cdp
import harness

ADMIN_PASSWORD = "Browser pass 1"


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "chromium is not installed")
class BrowserLoginTest(harness.TestCase):
    def setUp(self):
        self.server = harness.Server(admin_password=ADMIN_PASSWORD)
        self.addCleanup(self.server.close)
        harness.with_sqlite_settings(self.server)
        self.server.start()
        self.assertTrue(harness.wait_port(self.server.http_port), self.server.log())
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.base = f"http://127.0.0.1:{self.server.http_port}"

    def login(self, user, password):
        b = self.browser
        b.navigate(self.base + "/")
        self.assertEqual(b.evaluate("location.pathname"), "/login")
        b.click_and_wait_load(
            f"document.getElementById('username').value = {user!r};"
            f"document.getElementById('password').value = {password!r};"
            "document.querySelector('input[type=submit]').click();")

    def test_admin_logs_in_sees_menus_and_logs_out(self):
        b = self.browser
        self.login("admin", ADMIN_PASSWORD)
        self.assertEqual(b.evaluate("location.pathname"), "/ctl")
        self.assertEqual(b.evaluate("document.title"),
                         "Панель управления Ostel | Информационная панель")

        # The skeleton: sidebar menu with the administrator's entries, content column, footer.
        captions = b.evaluate(
            "Array.from(document.querySelectorAll('#menu input[type=submit], #menu button'))"
            ".map(e => e.value || e.textContent.trim())")
        for caption in ("Информационная панель", "Основные настройки", "DKIM",
                        "Белый и чёрный списки SMTP", "Заблокированные IP",
                        "Провайдеры БД пользователей", "Хранилища почты", "Маршрутизация",
                        "Очередь SMTP", "БД параметров", "Инструменты", "Выход"):
            self.assertIn(caption, captions)
        self.assertTrue(b.evaluate("document.querySelector('#menu img').complete && "
                                   "document.querySelector('#menu img').naturalWidth === 200"))
        self.assertIn("Почтовый сервер Ostel v", b.evaluate("document.querySelector('footer').textContent"))
        self.assertEqual(b.evaluate("document.querySelector('.col.py-3 th').textContent.trim()"),
                         "Почтовые ящики")
        # The static files arrived and run.
        self.assertEqual(b.evaluate("jQuery.fn.jquery"), "3.6.1")
        self.assertEqual(b.evaluate("jQuery.fn.tooltip.Constructor.VERSION"), "4.6.2")
        self.assertEqual(b.evaluate(
            "getComputedStyle(document.querySelector('.col.py-3 table')).marginBottom"), "16px")
        # The session cookie is not readable by page scripts.
        self.assertEqual(b.evaluate("document.cookie"), "")

        # A menu entry posts its action; the page skeleton answers again.
        b.click_and_wait_load("Array.from(document.querySelectorAll('#menu input[type=submit]'))"
                              ".find(e => e.value === 'DKIM').click()")
        self.assertEqual(b.evaluate("location.pathname"), "/ctl")
        self.assertEqual(b.evaluate("document.querySelectorAll('#menu li').length > 10"), True)

        b.click_and_wait_load("Array.from(document.querySelectorAll('#menu input[type=submit]'))"
                              ".find(e => e.value === 'Выход').click()")
        self.assertEqual(b.evaluate("location.pathname"), "/login")
        b.navigate(self.base + "/ctl")
        self.assertEqual(b.evaluate("location.pathname"), "/login")

    def test_wrong_password_stays_on_the_login_page(self):
        self.login("admin", "not the password")
        self.assertEqual(self.browser.evaluate("location.pathname"), "/login")
        self.assertIsNotNone(self.server.wait_log(r"\[WEB\] Auth failed\. Client \[127\.0\.0\.1\]"))


if __name__ == "__main__":
    unittest.main()
