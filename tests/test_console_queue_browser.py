"""The queue console pages in a real browser (headless Chromium) against the real ostelsrv
on the SQLite queue store filled by swaks: from the queue store page to the control panel,
the list, a filter, the deletion of an entry behind its confirmation, back to the panel and
the counts, and the whole queue cleared once the question is answered yes."""
import os
import time
import unittest

import cdp
from test_console import ADMIN_PASSWORD
from test_console_queue import QueueServer, SqliteStore, rcpt
from test_console_sources_browser import BrowserCase


class ClassServerBrowser(BrowserCase):
    """BrowserCase's helpers over a server of the test class (self.server), logged in."""

    def setUp(self):
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.browser.navigate(f"http://127.0.0.1:{self.server.http_port}/")
        self.click("document.getElementById('username').value = 'admin';"
                   f"document.getElementById('password').value = {ADMIN_PASSWORD!r};"
                   "document.querySelector('input[type=submit]').click();")


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class QueueBrowserTest(SqliteStore, QueueServer, ClassServerBrowser):
    def setUp(self):
        self.clear()
        super().setUp()

    def cells(self, selector):
        return self.js(f"Array.from(document.querySelectorAll('.col.py-3 {selector}'))"
                       ".map(e => e.textContent.trim())")

    def test_filter_delete_and_clear(self):
        self.swaks("ext@outside.test", [rcpt(1), rcpt(2), rcpt(3)])
        self.swaks("spam@bad.test", [rcpt(4)])
        spam = next(i for i, r in self.rows().items() if r[2] == "spam@bad.test")
        self.waiting([spam], 2, int(time.time()))

        self.submit_caption("Очередь SMTP")
        self.submit_caption("Панель управления")
        self.assertEqual(self.title(), "Панель управления очередью SMTP")
        self.submit_caption("Список писем в очереди")
        self.assertEqual(self.title(), "Список писем в очереди SMTP")
        self.assertEqual(self.cells("p:not(.font-weight-bold)"), ["Всего писем в очереди: 4"])
        self.assertEqual(len(self.cells("tbody tr")), 4)

        self.js("document.querySelector('input[name=search]').value = 'BAD.test'")
        self.submit_caption("Искать")
        self.assertEqual(self.cells("p:not(.font-weight-bold)"), ["Найдено писем: 1"])
        self.assertEqual(self.cells("tbody td")[:2], ["spam@bad.test", rcpt(4)])
        self.assertEqual(self.js("document.querySelector('input[name=search]').value"),
                         "BAD.test")

        # The question dismissed: nothing posted, the entry stays.
        self.browser.accept_dialogs = False
        self.js("Array.from(document.querySelectorAll('tbody input[type=submit]'))"
                ".find(e => e.value === 'Удалить').click()")
        self.assertEqual(self.browser.wait_dialogs(1),
                         ["Удалить письмо из очереди?"])
        self.assertIn(spam, self.rows())
        self.browser.accept_dialogs = True
        self.submit_caption("Удалить", "document.querySelector('tbody')")
        self.assertNotIn(spam, self.rows())
        self.assertEqual(self.cells("p:not(.font-weight-bold)"), ["Всего писем в очереди: 3"])

        self.submit_caption("Назад")
        self.submit_caption("Состояние очереди и управление ею")
        self.assertEqual(self.title(), "Состояние очереди и управление ею")
        self.assertEqual(self.cells("tbody td"), ["3", "3", "0"])
        self.submit_caption("Очистить всю очередь")
        self.assertEqual(self.browser.dialogs[-1], "Удалить все письма из очереди?")
        self.assertEqual(self.cells("tbody td"), ["0", "0", "0"])
        self.assertEqual(self.rows(), {})


if __name__ == "__main__":
    unittest.main()
