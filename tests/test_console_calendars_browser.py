"""The calendar and address-book pages in a real browser (headless Chromium): the
administrator chooses the domain, makes a common calendar, edits its properties, grants it
to a group, changes the permission in the row's select and revokes it; a mailbox user makes
a calendar and an address book and sees what is shared with them."""
import os
import unittest

import cdp
from test_console import ADMIN_PASSWORD
from test_console_calendars import BOB, CalendarServer
from test_console_sources_browser import BrowserCase
from test_pg_storage import PW


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class CalendarBrowserTest(CalendarServer, BrowserCase):
    def setUp(self):
        """The class's server serves every test; each opens its own browser."""
        self.clear()

    def open_as(self, who, password):
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        self.browser.navigate(f"http://127.0.0.1:{self.server.http_port}/")
        self.click(f"document.getElementById('username').value = {who!r};"
                   f"document.getElementById('password').value = {password!r};"
                   "document.querySelector('input[type=submit]').click();")

    def rows(self):
        return self.js("Array.from(document.querySelectorAll('.col.py-3 tbody tr')).map(r => "
                       "Array.from(r.querySelectorAll('td')).map(td => {"
                       " const b = Array.from(td.querySelectorAll('input[type=submit]'))"
                       "  .map(i => i.value);"
                       " const s = td.querySelector('select');"
                       " return s ? s.value : b.length ? b.join('|') : td.textContent.trim(); }))")

    def create(self, field, name):
        self.js(f"document.querySelector('input[name={field}][type=text]').value = {name!r}")
        self.submit_caption("Создать")

    def test_administrator_common_calendar_and_group_grant(self):
        self.open_as("admin", ADMIN_PASSWORD)
        self.submit_caption("Календари")
        self.assertEqual(self.title(), "Календари")
        self.submit_caption("Общие календари")
        self.assertEqual(self.title(), "Общие календари для домена")
        self.submit_caption("Далее")
        self.assertEqual((self.title(), self.rows()), ("Общие календари", []))

        self.create("cal_name", "Отдел")
        self.assertEqual(self.title(), "Добавить календарь")
        self.submit_caption("Добавить")
        self.assertEqual(self.rows(), [["Отдел", "Свойства|Редактировать доступ|Удалить"]])

        self.submit_caption("Свойства", "document.querySelector('tbody')")
        self.assertEqual(self.title(), 'Настройки календаря "Отдел"')
        self.js("document.querySelector('.col.py-3 input[name=cal_name]').value = 'Отдел кадров';"
                "document.getElementById('AllowFreebusy').click();"
                "document.querySelector('.col.py-3 input[name=ShowToNWeeks]').value = '10'")
        self.submit_caption("Сохранить")
        self.assertEqual(self.rows()[0][0], "Отдел кадров")
        cal = self.calendars("admin")["Отдел кадров"]
        self.assertEqual(self.sql(f"select allow_freebusy, show_to_n_weeks from cals_calendars "
                                  f"where id = {cal}"), "f|10")

        self.submit_caption("Редактировать доступ", "document.querySelector('tbody')")
        self.assertEqual(self.title(), 'Редактирование доступа к календарю "Отдел кадров"')
        self.submit_caption("Доступ для групп")
        self.assertEqual(self.title(), 'Список доступа для групп к календарю "Отдел кадров"')
        self.js("document.querySelector('select[name=access_to]').value = 'Team'")
        self.submit_caption("Добавить")
        self.assertEqual(self.title(), "Добавить группу")
        self.js("document.querySelector('select[name=permissions]').value = 'read'")
        self.submit_caption("Добавить")
        self.assertEqual(self.rows(), [["Team", "read", "Удалить"]])
        self.assertEqual(self.grants(ident=cal), "Team|read|t")

        # Choosing another permission sends the row's form at once.
        self.click("const s = document.querySelector('tbody select[name=permissions]');"
                   "s.value = 'all'; s.dispatchEvent(new Event('change'));")
        self.assertEqual(self.rows(), [["Team", "all", "Удалить"]])
        self.assertEqual(self.grants(ident=cal), "Team|all|t")

        # Revocation behind its question.
        self.browser.accept_dialogs = False
        self.js("document.querySelector('tbody input[type=submit]').click()")
        self.assertEqual(self.browser.wait_dialogs(1),
                         ["Удалить доступ для группы Team?"])
        self.assertEqual(self.grants(ident=cal), "Team|all|t")
        self.browser.accept_dialogs = True
        self.submit_caption("Удалить", "document.querySelector('tbody')")
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.grants(ident=cal), "")
        self.submit_caption("Назад")
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Общие календари")

    def test_mailbox_user_own_calendar_book_and_shared_list(self):
        admin = self.client()
        self.add_calendar(admin, "Общий")
        self.post(admin, "cals_add_group_access", cal_id=self.calendars("admin")["Общий"],
                  access_to="Team", permissions="read")
        self.open_as(BOB, PW)
        self.submit_caption("Календари")
        self.submit_caption("Мои календари")
        self.assertEqual(self.title(), "Мои календари")
        # The first login gave bob a calendar of his own.
        first = [r[0] for r in self.rows()]
        self.create("cal_name", "Мой")
        self.assertEqual(self.js("document.querySelector('input[name=ShowToNWeeks]').value"),
                         "52")
        self.submit_caption("Добавить")
        self.assertEqual(sorted(r[0] for r in self.rows()), sorted(first + ["Мой"]))
        self.submit_caption("Назад")
        self.submit_caption("Доступные мне")
        self.assertEqual(sorted(self.rows()), sorted([[n, BOB, "Полный"] for n in first + ["Мой"]]
                                                     + [["Общий", "admin", "Только чтение"]]))
        self.assertEqual(self.rows()[-1][0], "Общий")

        self.submit_caption("Адресные книги")
        self.submit_caption("Мои адресные книги")
        self.create("book_name", "Контакты")
        self.assertEqual(self.title(), "Мои адресные книги")
        self.assertIn("Контакты", [r[0] for r in self.rows()])
        self.assertIn("Контакты", self.books(BOB))


if __name__ == "__main__":
    unittest.main()
