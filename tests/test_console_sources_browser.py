"""The mail-storage and source pages in a real browser (headless Chromium) against the real
ostelsrv on a SQLite settings database: a Maildir storage added after a failing and a passing
check, a JSON source added with its flag and renamed, the Maildir control panel with its second
page, an export to a folder and the deletion of a mailbox, then of the storage."""
import os
import unittest

import cdp
import harness
from test_console import ADMIN_PASSWORD

DOMAIN = "browser.test"


class BrowserCase(harness.TestCase):
    """A server on a SQLite settings database and a logged-in administrator's browser."""

    def setUp(self):
        self.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        self.addCleanup(self.server.close)
        self.db = harness.with_sqlite_settings(self.server)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.assertTrue(harness.wait_port(self.server.http_port), self.server.log())
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.base = f"http://127.0.0.1:{self.server.http_port}"
        self.browser.navigate(self.base + "/")
        self.click(f"document.getElementById('username').value = 'admin';"
                   f"document.getElementById('password').value = {ADMIN_PASSWORD!r};"
                   "document.querySelector('input[type=submit]').click();")

    def js(self, expression):
        return self.browser.evaluate(expression)

    def click(self, expression):
        self.browser.click_and_wait_load(expression)

    def submit_caption(self, caption, scope="document"):
        """Clicks the first submit input or button whose caption is caption."""
        self.click(f"Array.from({scope}.querySelectorAll('input[type=submit], button'))"
                   f".find(e => (e.value || e.textContent).trim() === {caption!r}).click()")

    def content(self):
        return self.js("(document.querySelector('.col.py-3') || {textContent: ''}).textContent")

    def title(self):
        return self.js("(document.querySelector('.col.py-3 p.font-weight-bold') || "
                       "{textContent: ''}).textContent.trim()")

    def box(self, kind):
        return self.js(f"(document.querySelector('.col.py-3 .alert-{kind}') || "
                       "{textContent: ''}).textContent.trim()")

    def choose(self, select, value):
        self.click(f"document.querySelector('select[name={select}]').value = {value!r};"
                   f"document.querySelector('select[name={select}]').form.submit()")

    def fill(self, name, value):
        self.js(f"document.querySelector('#form [name={name}]').value = {value!r}")

    def value(self, name):
        return self.js(f"document.querySelector('#form [name={name}]').value")

    def check(self):
        self.click("document.querySelector('#form button[onclick]').click()")

    def entry_button(self, bold):
        """Clicks the list entry whose bold caption is bold."""
        self.click("Array.from(document.querySelectorAll('.col.py-3 button'))"
                   f".find(b => b.querySelector('b').textContent === {bold!r}).click()")


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class SourcePagesBrowserTest(BrowserCase):
    def test_storage_source_panel_export_and_deletes(self):
        b = self.browser
        mailroot = os.path.join(self.server.root, "mail")
        blocked = os.path.join(self.server.root, "a-file")
        with open(blocked, "w") as f:
            f.write("x")

        self.submit_caption("Хранилища почты")
        self.assertEqual(self.box("secondary"), "Нет существующих хранилищ почты")
        self.submit_caption("Добавить хранилище")
        self.assertEqual(self.title(), "Выбор типа добавляемого хранилища")
        self.choose("storage_type", "maildirStorage")
        self.assertEqual(self.title(), "Добавление хранилища почты")
        self.fill("mail_domain", "Browser.TEST")
        self.fill("MailDirRoot", blocked + "/mail")
        self.check()
        self.assertTrue(self.box("danger"))
        self.assertNotIn(".cpp", self.box("danger"))
        self.assertEqual((self.value("mail_domain"), self.value("MailDirRoot")),
                         ("Browser.TEST", blocked + "/mail"))
        self.fill("MailDirRoot", mailroot)
        self.check()
        self.assertEqual(self.box("success"), "Проверка пройдена")
        self.assertEqual(self.value("MailDirRoot"), mailroot)
        self.submit_caption("Добавить", "document.querySelector('#form')")
        self.assertEqual(self.title(), "Хранилища почты")
        self.assertEqual(self.js("document.querySelector('.col.py-3 button b').textContent"),
                         DOMAIN)
        self.assertEqual(self.js("document.querySelector('.col.py-3 button sub').textContent"),
                         "(Maildir mail storage)")

        # A JSON source with the global-address-list flag, then renamed.
        self.submit_caption("Провайдеры БД пользователей")
        self.assertEqual(self.box("secondary"), "Нет существующих провайдеров")
        self.submit_caption("Добавить провайдер")
        self.choose("provider_type", "jsonFileUserDB")
        self.fill("name", "Browser users")
        self.fill("mail_domain", DOMAIN)
        self.fill("Dir", os.path.join(self.server.root, "udb"))
        self.js("document.getElementById('use_in_gal').click()")
        self.check()
        self.assertEqual(self.box("success"), "Проверка пройдена")
        self.assertEqual((self.value("name"), self.value("mail_domain")),
                         ("Browser users", DOMAIN))
        self.assertTrue(self.js("document.getElementById('use_in_gal').checked"))
        self.submit_caption("Добавить", "document.querySelector('#form')")
        self.entry_button("Browser users")
        self.assertEqual(self.title(), f"Параметры провайдера БД пользователей домена {DOMAIN}")
        self.assertTrue(self.js("document.getElementById('use_in_gal').checked"))
        self.fill("name", "Renamed users")
        self.submit_caption("Обновить", "document.querySelector('#form')")
        self.assertIn("Renamed users", self.content())
        self.assertNotIn("Browser users", self.content())

        # The Maildir panel: 51 mailboxes, the second page holds one.
        domain_dir = os.path.join(mailroot, DOMAIN)
        for i in range(51):
            cur = os.path.join(domain_dir, f"box{i:02}", ".maildir", "cur")
            os.makedirs(cur, mode=0o700)
            fd = os.open(os.path.join(cur, f"1.{i}:2,S"), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, b"Subject: hi\r\n\r\nbody\r\n")
            os.close(fd)
        os.makedirs(os.path.join(domain_dir, "box50", ".maildir", ".Sent", "cur"), mode=0o700)
        self.submit_caption("Хранилища почты")
        self.submit_caption("Панель управления")
        self.assertEqual(self.title(), "Панель управления почтовым хранилищем")
        self.submit_caption("Почтовые ящики")
        self.assertIn("Всего ящиков: 51", self.content())
        self.assertEqual(self.js("document.querySelectorAll('.col.py-3 tbody tr').length"), 50)
        self.submit_caption("2")
        self.assertEqual(self.js("Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                                 ".map(r => r.cells[0].textContent.trim())"),
                         [f"box50@{DOMAIN}"])

        self.submit_caption("Экспорт ящика")
        self.assertEqual(self.title(), f"Экспорт ящика box50@{DOMAIN}")
        target = os.path.join(self.server.root, "export", "box50")
        self.js(f"document.querySelector('.col.py-3 input[name=target_folder]').value = {target!r}")
        self.submit_caption("Начать выгрузку")
        def shown_done():
            if "Выгрузка завершена" in self.box("success"):
                return True
            self.submit_caption("Назад")
            self.submit_caption("2")
            self.submit_caption("Экспорт ящика")
            return False

        harness.wait_for(shown_done, interval=0.3)
        self.assertIn("Выгрузка завершена", self.box("success"))
        self.assertEqual(os.listdir(os.path.join(target, ".maildir", "cur")), ["1.50:2,S"])
        self.assertTrue(os.path.isdir(os.path.join(target, ".maildir", ".Sent", "tmp")))

        # Deleting a mailbox asks first; dismissed, nothing goes.
        self.submit_caption("Назад")
        b.accept_dialogs = False
        self.js("Array.from(document.querySelectorAll('.col.py-3 input[type=submit]'))"
                ".find(e => e.value === 'Удалить').click()")
        self.assertEqual(b.wait_dialogs(1), [f"Удалить ящик box00@{DOMAIN}?"])
        self.assertTrue(os.path.isdir(os.path.join(domain_dir, "box00")))
        b.accept_dialogs = True
        self.click("Array.from(document.querySelectorAll('.col.py-3 input[type=submit]'))"
                   ".find(e => e.value === 'Удалить').click()")
        self.assertFalse(os.path.exists(os.path.join(domain_dir, "box00")))
        self.assertIn("Всего ящиков: 50", self.content())

        # The storage itself, after its confirmation.
        self.submit_caption("Хранилища почты")
        self.entry_button(DOMAIN)
        self.assertEqual(self.title(), f"Параметры хранилища почты домена {DOMAIN}")
        self.submit_caption("Удалить")
        self.assertEqual(b.dialogs[-1], "Удалить хранилище?")
        self.assertEqual(self.box("secondary"), "Нет существующих хранилищ почты")
        # The mail itself stays.
        self.assertTrue(os.path.isdir(os.path.join(domain_dir, "box01")))


if __name__ == "__main__":
    unittest.main()
