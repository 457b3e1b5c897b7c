"""The PostgreSQL storage's console pages in a real browser (headless Chromium): from the
storage page to the domain's control panel, the mailbox list, a mailbox deleted from its
actions menu behind the question, and another exported into a folder of the server."""
import mailbox
import os
import shutil
import tempfile
import unittest

import cdp
import harness
from test_console import ADMIN_PASSWORD
from test_console_pg_storage import message
from test_console_queue_browser import ClassServerBrowser
from test_pg_storage import PgServerCase


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class PgStorageBrowserTest(PgServerCase, ClassServerBrowser):
    ADMIN_PASSWORD = ADMIN_PASSWORD

    def rows(self):
        return self.js("Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                       ".map(r => r.querySelector('td').textContent.trim())")

    def test_delete_and_export(self):
        for who in ("ann", "bob"):
            m = self.login(f"{who}@example.test")
            self.assertEqual(m.append("INBOX", r"(\Seen)", None, message(who))[0], "OK")
            m.logout()
        self.submit_caption("Хранилища почты")
        self.submit_caption("Панель управления")
        self.assertEqual(self.title(), "Панель управления почтовым хранилищем")
        self.submit_caption("Почтовые ящики")
        self.assertEqual(self.rows(), ["ann@example.test", "bob@example.test"])

        menu = "document.querySelectorAll('.col.py-3 tbody tr')[0]"
        self.browser.accept_dialogs = False
        self.js(f"Array.from({menu}.querySelectorAll('input[type=submit]'))"
                ".find(e => e.value === 'Удалить').click()")
        self.assertEqual(self.browser.wait_dialogs(1),
                         ["Удалить ящик ann@example.test?"])
        self.assertEqual(self.rows(), ["ann@example.test", "bob@example.test"])
        self.browser.accept_dialogs = True
        self.submit_caption("Удалить", menu)
        self.assertEqual(self.rows(), ["bob@example.test"])
        self.assertEqual(self.sql("select count(*) from mailboxes where "
                                  "email = 'ann@example.test'"), "0")

        target = tempfile.mkdtemp(prefix="ostel-export-")
        self.addCleanup(shutil.rmtree, target, True)
        tree = os.path.join(target, "bob")
        self.submit_caption("Экспорт ящика", "document.querySelector('.col.py-3 tbody tr')")
        self.assertEqual(self.title(), "Экспорт ящика bob@example.test")
        self.js(f"document.querySelector('input[name=target_folder][type=text]').value = "
                f"{tree!r}")
        self.submit_caption("Начать выгрузку")
        md = os.path.join(tree, ".maildir")
        # The job writes each message file in place in cur: a file listed there may not
        # hold its bytes yet, so what the folder shows is waited for.
        shown = [None]

        def exported():
            if os.path.isdir(md + "/cur"):
                box = mailbox.Maildir(md, factory=None, create=False)
                shown[0] = [(m["Subject"], m.get_flags()) for m in box]
            return shown[0] == [("bob", "S")]

        harness.wait_for(exported)
        self.assertEqual(shown[0], [("bob", "S")])
        self.submit_caption("Назад")
        self.assertEqual(self.rows(), ["bob@example.test"])


if __name__ == "__main__":
    unittest.main()
