"""The access-list, ban, DKIM key and migration pages in a real browser (headless Chromium)
against the real ostelsrv: buttons, small forms, the paginator and the confirmations that
every removal asks."""
import os
import sqlite3
import unittest

import cdp
import test_console_acl
from test_console_acl import ADMIN_PASSWORD, BANNED
from test_json_userdb import put


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "chromium is not installed")
class AclBrowserTest(test_console_acl.AclFixture):
    def setUp(self):
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        b = self.browser
        b.navigate(f"http://127.0.0.1:{self.server.http_port}/")
        b.click_and_wait_load(
            "document.getElementById('username').value = 'admin';"
            f"document.getElementById('password').value = {ADMIN_PASSWORD!r};"
            "document.querySelector('input[type=submit]').click();")

    def js(self, expression):
        return self.browser.evaluate(expression)

    def click(self, caption, within="document"):
        """Clicks the first submit captioned caption and waits for the next page."""
        self.browser.click_and_wait_load(
            f"Array.from({within}.querySelectorAll('input[type=submit]'))"
            f".find(e => e.value === {caption!r}).click()")

    def confirm(self, caption, question, within="document"):
        """A removal: dismissed first (nothing is posted), then accepted."""
        b = self.browser
        b.dialogs.clear()
        b.accept_dialogs = False
        url_before = self.js("document.body.innerHTML.length")
        self.js(f"Array.from({within}.querySelectorAll('input[type=submit]'))"
                f".find(e => e.value === {caption!r}).click()")
        self.assertEqual(b.wait_dialogs(1), [question])
        self.assertEqual(self.js("document.body.innerHTML.length"), url_before)
        b.accept_dialogs = True
        self.click(caption, within)
        self.assertEqual(b.dialogs, [question, question])

    def small_form(self, name, value, caption):
        self.browser.click_and_wait_load(
            f"const i = document.querySelector('#menu input[name={name}]'); i.value = {value!r};"
            f"Array.from(i.form.querySelectorAll('input[type=submit]'))"
            f".find(e => e.value === {caption!r}).click()")

    def title(self):
        return self.js("document.querySelector('.col.py-3 p.font-weight-bold').textContent.trim()")

    def column(self, n=1):
        return self.js(f"Array.from(document.querySelectorAll('.col.py-3 tbody tr td:nth-child({n})'))"
                       ".map(td => td.textContent.trim())")

    def count_line(self):
        return self.js("(document.querySelector('.col.py-3 p[style]') || {textContent: ''})"
                       ".textContent.trim()")

    def row(self, text):
        """A script expression for the table row whose first cell reads text."""
        return (f"Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                f".find(r => r.cells[0].textContent.trim() === {text!r})")

    def test_access_lists_and_bans(self):
        self.click("Чёрный. IP серверов отправителей")
        self.assertEqual(self.title(), "Чёрный список IP серверов отправителей")
        self.assertEqual(self.count_line(), "IP серверов отправителей в списке: 0")
        self.small_form("ip", "192.0.2.7", "Добавить")
        self.assertEqual(self.column(), ["192.0.2.7"])
        self.click("Белый. IP серверов отправителей")
        self.small_form("ip", "192.0.2.7", "Добавить")
        self.assertEqual(self.column(), ["192.0.2.7"])
        self.click("Чёрный. IP серверов отправителей")
        self.assertEqual(self.column(), [])

        # 21 entries: two pages.
        entries = [f"198.51.100.{i}" for i in range(1, 22)]
        db = sqlite3.connect(self.db_path)
        with db:
            put(db, "smtp_blacklist|ip", entries)
        db.close()
        self.click("Чёрный. IP серверов отправителей")
        order = sorted(entries)
        self.assertEqual(self.column(), order[:20])
        self.click("2", within="document.querySelector('.col.py-3')")
        self.assertEqual(self.column(), order[20:])
        self.small_form("search", "100.1", "Искать")
        matching = [e for e in order if "100.1" in e]
        self.assertEqual(self.count_line(), f"Найдено IP серверов отправителей: {len(matching)}")
        self.assertEqual(self.column(), matching)
        self.confirm("Удалить на странице", "Удалить все IP серверов отправителей на странице?")
        self.assertEqual(self.count_line(), "Найдено IP серверов отправителей: 0")
        self.assertEqual(self.js("document.querySelector('#menu input[name=search]').value"),
                         "100.1")
        self.click("Сбросить фильтр")
        self.assertEqual(self.column(), [e for e in order if e not in matching])
        self.confirm("Удалить все", "Удалить все IP серверов отправителей?")
        self.assertEqual(self.count_line(), "IP серверов отправителей в списке: 0")
        self.assertEqual(self.stored("smtp_blacklist|ip"), [])

        for ip in BANNED:
            self.ban(ip)
        self.click("Заблокированные IP")
        self.assertEqual(self.column(), list(BANNED))
        self.small_form("search", BANNED[1], "Искать")
        self.assertEqual(self.column(), [BANNED[1]])
        self.click("Разблокировать", within=self.row(BANNED[1]))
        self.assertEqual(self.count_line(), "Заблокированных IP в списке: 1")
        self.assertEqual(self.column(), [BANNED[0]])
        self.assertEqual(self.stored("security|banned"), [BANNED[0]])

    def test_dkim_keys(self):
        self.click("DKIM")
        self.assertEqual(self.js("document.querySelector('.col.py-3 .alert-secondary').textContent"),
                         "Нет существующих ключей DKIM")
        self.click("Добавить ключ DKIM")
        self.assertEqual(self.js("Array.from(document.querySelectorAll('select[name=mail_domain] "
                                 "option')).map(o => o.value)"), ["example.test", "second.test"])
        self.js("document.querySelector('select[name=mail_domain]').value = 'second.test'")
        self.assertEqual(self.js("document.querySelector('input[name=selector]').value"), "mail")
        self.click("Сохранить ключ")
        self.assertEqual(self.column(), ["second.test"])
        record = self.column(2)[0]
        self.assertTrue(record.startswith("mail._domainkey.second.test.\tIN\tTXT\t\"v=DKIM1; "),
                        record)

        self.click("Пересоздать", within=self.row("second.test"))
        self.assertEqual(self.js("document.querySelector('input[name=mail_domain]').type"), "hidden")
        self.assertEqual(self.js("document.querySelector('input[name=selector]').value"), "mail")
        self.js("document.querySelector('input[name=selector]').value = 's2024'")
        self.click("Сохранить ключ")
        renewed = self.column(2)[0]
        self.assertTrue(renewed.startswith("s2024._domainkey.second.test.\t"), renewed)
        self.assertNotEqual(renewed.split("p=")[1], record.split("p=")[1])

        self.confirm("Удалить", "Удалить DKIM домена second.test ?", within=self.row("second.test"))
        self.assertEqual(self.stored("dkim|second.test|dnsTxt"), [])
        self.assertIn("Нет существующих ключей DKIM", self.js("document.body.textContent"))

    def test_migration_domains(self):
        self.click("Мигрируемые домены")
        self.assertEqual(self.title(), "Домены в режиме миграции")
        self.click("Добавить домен")
        self.js("document.querySelector('select[name=mail_domain]').value = 'second.test';"
                "document.querySelector('input[name=virtual_domain]').value = 'Old-Second.Test';"
                "document.querySelector('textarea[name=other_servers]').value = '2001:db8::1';"
                "document.querySelector('textarea[name=local_emails]').value = 'ann@second.test'")
        self.click("Сохранить параметры")
        self.assertEqual(self.js("document.querySelector('.col.py-3 .alert-danger').textContent"),
                         "Ошибка в списке серверов")
        self.assertEqual(self.js("document.querySelector('select[name=mail_domain]').value"),
                         "second.test")
        self.js("document.querySelector('textarea[name=other_servers]').value = "
                "'[2001:db8::1]:25\\n\\nold.second.test'")
        self.click("Сохранить параметры")
        self.assertEqual(self.column(), ["second.test"])
        self.assertEqual(self.column(2), ["old-second.test"])
        self.assertEqual(self.column(3), ["1"])

        self.click("Параметры", within=self.row("second.test"))
        self.assertEqual(self.js("document.querySelector('textarea[name=other_servers]').value"),
                         "[2001:db8::1]:25\nold.second.test")
        self.js("document.querySelector('textarea[name=local_emails]').value = "
                "'ann@second.test\\nBob <bob@second.test>'")
        self.click("Сохранить параметры")
        self.assertEqual(self.column(3), ["2"])

        self.confirm("Удалить", "Удалить параметры миграции домена second.test ?",
                     within=self.row("second.test"))
        self.assertIn("Нет настроенных параметров миграции", self.js("document.body.textContent"))
        self.assertEqual(self.stored("MigrationMode|Virtual2Dom|old-second.test"), [])


if __name__ == "__main__":
    unittest.main()
