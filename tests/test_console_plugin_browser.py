"""A fresh node configured through the console in a real browser (headless Chromium): the
settings database chosen, checked and saved behind the confirmation, the restart onto it,
then the queue store chosen the same way, and the tools page. The server's first pass on
the new database listens on well-known ports, so server and browser share a private
network namespace."""
import os
import unittest

import cdp
import harness
from test_console import wait_next_pass

ADMIN_PASSWORD = "Plugin pages 1"


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM) and harness.can_use_netns(),
                     "needs chromium and network namespaces")
class FreshNodeBrowserTest(harness.TestCase):
    def setUp(self):
        self.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        self.addCleanup(self.server.close)
        self.server.start(wrapper=harness.NETNS)
        self.addCleanup(self.server.stop)
        pid = self.server.proc.pid
        self.assertTrue(harness.wait_port_in_netns(pid, self.server.http_port), self.server.log())
        self.browser = cdp.Browser(wrapper=("nsenter", "-t", str(pid), "-n"))
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.base = f"http://127.0.0.1:{self.server.http_port}"

    def js(self, expression):
        return self.browser.evaluate(expression)

    def click(self, expression):
        self.browser.click_and_wait_load(expression)

    def submit_caption(self, caption):
        self.click("Array.from(document.querySelectorAll('input[type=submit], button'))"
                   f".find(e => (e.value || e.textContent).trim() === {caption!r}).click()")

    def content(self):
        return self.js("(document.querySelector('.col.py-3') || {textContent: ''}).textContent")

    def box(self, kind):
        return self.js(f"(document.querySelector('.col.py-3 .alert-{kind}') || {{}}).textContent")

    def choose(self, select, value):
        self.click(f"document.querySelector('select[name={select}]').value = {value!r};"
                   f"document.querySelector('select[name={select}]').form.submit()")

    def fill(self, name, value):
        self.js(f"document.querySelector('#form input[name={name}]').value = {value!r}")

    def check(self):
        self.click("document.querySelector('#form button[onclick]').click()")

    def test_fresh_node_to_settings_database_queue_and_tools(self):
        b = self.browser
        cfg = os.path.join(self.server.data_dir, "cfg.gob")
        b.navigate(self.base + "/")
        self.click(f"document.getElementById('username').value = 'admin';"
                   f"document.getElementById('password').value = {ADMIN_PASSWORD!r};"
                   "document.querySelector('input[type=submit]').click();")
        self.assertIn("Выбор типа БД параметров", self.content())
        options = self.js("Array.from(document.querySelectorAll('option')).map(o => o.value)")
        self.assertEqual(options, sorted(options))
        self.assertTrue(self.js("document.querySelector('option').selected"))

        self.choose("settingsdb_type", "sqliteSettingsDB")
        self.assertIn("Настройка новой БД параметров", self.content())
        # A folder that cannot be used: the plugin's own text, no trace lines.
        self.fill("DatabaseDir", "relative/settings")
        self.check()
        self.assertNotIn(".cpp", self.box("danger"))
        self.assertTrue(self.box("danger"))
        self.assertEqual(self.js("document.querySelector('#form input[name=DatabaseDir]').value"),
                         "relative/settings")
        good = os.path.join(self.server.root, "settings")
        os.makedirs(good, mode=0o700)
        self.fill("DatabaseDir", good)
        self.check()
        self.assertEqual(self.box("success"), "Проверка пройдена")
        self.assertEqual(self.js("document.querySelector('#form input[name=new]').value"), "true")

        # Dismissed: nothing posted.
        b.accept_dialogs = False
        self.js("document.querySelector('#form input[type=submit]').click()")
        self.assertEqual(b.wait_dialogs(1), ["Сервер будет перезапущен"])
        with open(cfg) as f:
            self.assertNotIn("sqliteSettingsDB", f.read())
        b.accept_dialogs = True
        self.click("document.querySelector('#form input[type=submit]').click()")
        self.assertEqual(self.box("success"), "БД параметров настроена")
        self.assertEqual(os.stat(cfg).st_mode & 0o777, 0o600)
        with open(cfg) as f:
            self.assertIn(good, f.read())

        # The restart: the same session gets the whole menu and the database's main page.
        def restarted():
            b.navigate(self.base + "/ctl")
            text = self.content()
            return text and "Выбор типа БД параметров" not in text

        harness.wait_for(restarted, interval=0.5)
        self.submit_caption("БД параметров")
        self.assertIn("Изменить параметры", self.content())

        # The queue store, the same way.
        self.submit_caption("Очередь SMTP")
        self.assertIn("Очередь SMTP ещё не настроена", self.content())
        self.submit_caption("Новая очередь")
        self.choose("queue_type", "sqliteFilesSmtpQueue")
        self.assertIn("Параметры новой очереди SMTP", self.js("document.title") + self.content())
        spool = os.path.join(self.server.root, "spool")
        self.fill("SMTPQueueDir", "../spool")
        self.check()
        self.assertTrue(self.box("danger"))
        self.fill("SMTPQueueDir", spool)
        self.check()
        self.assertEqual(self.box("success"), "Проверка пройдена")
        saved = self.server.mark()
        self.click("document.querySelector('#form input[type=submit]').click()")
        self.assertIn("Изменить параметры", self.content())
        self.assertNotIn("ещё не настроена", self.content())

        # The save restarts the server again: the next page comes from the new pass.
        self.assertIsNotNone(wait_next_pass(self.server, saved), self.server.log())
        self.assertTrue(harness.wait_port_in_netns(self.server.proc.pid, self.server.http_port),
                        self.server.log())
        self.submit_caption("Инструменты")
        self.assertEqual(self.box("secondary"), "Нет установленных модулей инструментов")


if __name__ == "__main__":
    unittest.main()
