"""The shared-folder pages in a real browser (headless Chromium): the administrator makes
nested folders, shares one with a group and walks the levels; two mailbox users each see
their own folders, one of them below the other's."""
import os
import unittest

import cdp
from test_console import ADMIN_PASSWORD
from test_console_shared_folders import SharedFolderServer
from test_console_sources_browser import BrowserCase
from test_pg_storage import PW, utf7


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class SharedFolderBrowserTest(SharedFolderServer, BrowserCase):
    def setUp(self):
        """The class's server serves every test; each opens its own browsers."""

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
                       " return b.length ? b.join('|') : td.textContent.trim(); }))")

    def add_folder(self, name):
        self.submit_caption("Добавить папку")
        self.assertEqual(self.title(), "Новая общая папка")
        self.js(f"document.querySelector('input[name=cname]').value = {name!r}")
        self.submit_caption("Добавить")

    def test_administrator_nests_shares_and_walks_levels(self):
        self.open_as("admin", ADMIN_PASSWORD)
        self.submit_caption("Общие папки")
        self.assertEqual(self.title(), "Общие папки для домена")
        self.submit_caption("Далее")
        self.assertEqual(self.title(), "Содержимое корневой папки")
        self.assertEqual(self.js("document.querySelectorAll('.col.py-3 tbody tr').length"), 0)

        self.add_folder("Отдел")
        self.assertEqual(self.title(), "Редактирование папки: Отдел")
        self.submit_caption("Доступ для групп")
        self.assertEqual(self.title(), "Список доступа для групп на папку: Отдел")
        self.submit_caption("Добавить")
        self.assertEqual(self.rows(), [["Team", "Удалить"]])
        self.assertEqual(self.js("document.querySelectorAll('select[name=group]').length"), 0)
        self.assertEqual(self.sql("select group_access from shared_folder_access where "
                                  f"name = '{utf7('Отдел')}' and group_access <> ''"), "Team")
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Редактирование папки: Отдел")
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Содержимое корневой папки")
        self.assertEqual(self.rows(), [["Отдел", "admin", "Редактировать доступ|Удалить"]])

        # The name opens the level below; a folder added there lands in it.
        self.submit_caption("Отдел", "document.querySelector('.col.py-3 tbody')")
        self.assertEqual(self.title(), "Содержимое папки: Отдел")
        self.add_folder("Планы.2025")
        self.assertEqual(self.title(), "Редактирование папки: Отдел :: Планы_2025")
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Содержимое папки: Отдел")
        self.assertEqual(self.rows(), [["Планы_2025", "admin", "Редактировать доступ|Удалить"]])
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Содержимое корневой папки")
        self.assertEqual(self.js("Array.from(document.querySelectorAll('input[type=submit]'))"
                                 ".filter(e => e.value === 'Назад').length"), 0)

        # The row's delete asks first; dismissed, nothing is posted.
        self.browser.accept_dialogs = False
        self.js("Array.from(document.querySelectorAll('.col.py-3 tbody input[type=submit]'))"
                ".find(e => e.value === 'Удалить').click()")
        self.assertEqual(self.browser.wait_dialogs(1), ["Удалить папку Отдел?"])
        self.assertEqual(self.rows(), [["Отдел", "admin", "Редактировать доступ|Удалить"]])

    def test_two_users_and_a_folder_below_anothers(self):
        self.open_as("ann@example.test", PW)
        self.submit_caption("Общие папки")
        self.assertEqual(self.title(), "Содержимое корневой папки")
        self.add_folder("Общее")
        self.assertEqual(self.title(), "Редактирование папки: Общее")
        self.submit_caption("Назад")
        self.assertEqual(self.rows(), [["Общее", "Редактировать доступ|Удалить"]])

        self.open_as("bob@example.test", PW)
        self.submit_caption("Общие папки")
        self.assertEqual(self.rows(), [])
        # The new-folder form names the level it adds to; bob names ann's folder.
        self.submit_caption("Добавить папку")
        self.js("const name = document.querySelector('input[name=cname]'); name.value = 'Моя';"
                f"name.form.querySelector('input[name=base_dir]').value = {utf7('Общее')!r}")
        self.submit_caption("Добавить")
        self.assertEqual(self.title(), "Редактирование папки: Общее :: Моя")
        self.submit_caption("Назад")
        self.assertEqual(self.title(), "Содержимое папки: Общее")
        self.assertEqual(self.rows(), [["Моя", "Редактировать доступ|Удалить"]])
        self.submit_caption("Назад")
        self.assertEqual(self.rows(), [["Общее", "Создана другим пользователем"]])
        self.submit_caption("Общее", "document.querySelector('.col.py-3 tbody')")
        self.submit_caption("Удалить", "document.querySelector('.col.py-3 tbody')")
        self.assertEqual(self.browser.dialogs, ["Удалить папку Моя?"])
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.sql("select creator from shared_folder_access where "
                                  f"name like '{utf7('Общее')}%'"), "ann@example.test")


if __name__ == "__main__":
    unittest.main()
