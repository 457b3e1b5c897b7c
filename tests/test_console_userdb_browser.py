"""The JSON user database's pages in a real browser (headless Chromium), reached from the source
list's control-panel button: a user, a group holding that user and a redirect to the group are
created, the members page answers its removal question, and the new user then logs in to the
console with the password exactly as typed."""
import json
import os
import unittest

import cdp
from test_console import ADMIN_PASSWORD, Client
from test_console_sources_browser import BrowserCase

DOMAIN = "json-browser.test"
PASSWORD = " Typed pw 5"


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "needs chromium")
class JsonPagesBrowserTest(BrowserCase):
    def setUp(self):
        super().setUp()
        self.udb = os.path.join(self.server.root, "udb")
        c = Client(self.server.http_port)
        c.login("admin", ADMIN_PASSWORD)
        for form in (
                {"action": "add_usedb_provider_settings", "idx": "0",
                 "provider_type": "jsonFileUserDB", "plugin_name": "jsonFileUserDB",
                 "name": "Browser JSON", "mail_domain": DOMAIN, "use_in_gal": "off",
                 "Dir": self.udb, "MasterUsersGroup": ""},
                {"action": "add_mail_storage_settings", "idx": "0",
                 "storage_type": "maildirStorage", "plugin_name": "maildirStorage",
                 "mail_domain": DOMAIN, "MailDirRoot": os.path.join(self.server.root, "mail"),
                 "smart_host": "", "DefaultUserQuota": "100", "TrashAdditionalQuota": "10",
                 "QuotaNotifyThreshold": "90"}):
            c.request("POST", "/ctl", form)
        c.conn.close()

    def data(self):
        (name,) = [n for n in os.listdir(self.udb) if n.startswith("jsonUserDB_")]
        with open(os.path.join(self.udb, name)) as f:
            return json.load(f)

    def rows(self):
        return self.js("Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                       ".map(r => Array.from(r.cells).slice(0, 2).map(c => c.textContent.trim()))")

    def row_button(self, first_cell, caption):
        self.click("Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                   f".find(r => r.cells[0].textContent.trim() === {first_cell!r})"
                   f".querySelector('input[value=\"{caption}\"]').click()")

    def test_user_group_redirect_members_and_login(self):
        b = self.browser
        self.submit_caption("Провайдеры БД пользователей")
        self.submit_caption("Панель управления")
        self.assertEqual(self.title(), "Управление локальной базой пользователей и групп JSON")

        self.submit_caption("Пользователи")
        self.assertEqual(self.box("dark"), "Пользователи отсутствуют")
        self.submit_caption("Добавить пользователя")
        self.fill_plain("displayName", "Browser <User>")
        self.fill_plain("email", f"buser@{DOMAIN}")
        self.fill_plain("password", PASSWORD)
        self.fill_plain("passVerify", PASSWORD + "x")
        self.submit_caption("Создать пользователя")
        self.assertEqual(self.box("danger"), "Пароли не совпадают")
        self.assertEqual(self.plain_value("displayName"), "Browser <User>")
        self.assertEqual(self.plain_value("password"), "")
        self.fill_plain("password", PASSWORD)
        self.fill_plain("passVerify", PASSWORD)
        self.submit_caption("Создать пользователя")
        self.assertEqual(self.rows(), [["Browser <User>", f"buser@{DOMAIN}"]])

        self.submit_caption("Назад")
        self.submit_caption("Группы")
        self.submit_caption("Добавить группу")
        self.fill_plain("groupName", "Team")
        self.fill_plain("email", f"team@{DOMAIN}")
        self.submit_caption("Создать группу")
        self.assertEqual(self.rows(), [["Team", f"team@{DOMAIN}"]])
        self.row_button("Team", "Участники")
        self.assertEqual(self.title(), "Участники группы [Team]")
        uid = self.data()["Users"][0]["Uid"]
        self.click(f"document.querySelector('select[name=memberUidToAdd]').value = {uid!r};"
                   "document.querySelector('select[name=memberUidToAdd]').form"
                   ".querySelector('input[type=submit]').click()")
        self.assertIn(f"Browser <User> (buser@{DOMAIN})", self.content())
        self.assertEqual(self.data()["Groups"][0]["MemberUsers"], [uid])

        # The removal asks first: dismissed, the member stays; accepted, it goes.
        remove = ("document.querySelector('select[name=memberUidToDelete]').value = "
                  f"{uid!r}; document.querySelector('select[name=memberUidToDelete]').form"
                  ".querySelector('input[type=submit]').click()")
        b.accept_dialogs = False
        self.js(remove)
        self.assertEqual(b.wait_dialogs(1),
                         ["Удалить пользователя из группы?"])
        self.assertEqual(self.data()["Groups"][0]["MemberUsers"], [uid])
        b.accept_dialogs = True
        self.click(remove)
        self.assertEqual(self.data()["Groups"][0]["MemberUsers"], [])
        self.click(f"document.querySelector('select[name=memberUidToAdd]').value = {uid!r};"
                   "document.querySelector('select[name=memberUidToAdd]').form"
                   ".querySelector('input[type=submit]').click()")
        self.assertEqual(self.data()["Groups"][0]["MemberUsers"], [uid])

        self.submit_caption("Назад")
        self.submit_caption("Назад")
        self.submit_caption("Перенаправления")
        self.submit_caption("Добавить перенаправление")
        self.fill_plain("name", "To team")
        self.fill_plain("email", f"to-team@{DOMAIN}")
        self.js("document.querySelector('textarea[name=destinationEmails]').value = "
                f"'team@{DOMAIN}'")
        self.submit_caption("Создать перенаправление")
        self.assertEqual(self.rows(), [["To team", f"to-team@{DOMAIN}"]])
        self.assertEqual(self.data()["Redirects"][0]["Destinations"], [f"team@{DOMAIN}"])

        # The new user logs in with the password as typed, leading blank included.
        self.submit_caption("Выход")
        for typed, ok in ((PASSWORD.strip(), False), (PASSWORD, True)):
            b.navigate(self.base + "/")
            self.click(f"document.getElementById('username').value = 'buser@{DOMAIN}';"
                       f"document.getElementById('password').value = {typed!r};"
                       "document.querySelector('input[type=submit]').click();")
            self.assertEqual(self.js("document.location.pathname") == "/user_ctl", ok, typed)

    def fill_plain(self, name, value):
        self.js(f"document.querySelector('.col.py-3 [name={name}]').value = {value!r}")

    def plain_value(self, name):
        return self.js(f"document.querySelector('.col.py-3 [name={name}]').value")


if __name__ == "__main__":
    unittest.main()
