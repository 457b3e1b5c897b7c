"""The rule pages in a real browser (headless Chromium) against the real ostelsrv: the
administrator's road from the sidebar to a domain's incoming rules and back through every
button of the list, and a mailbox user's own rule that moves the next message from one
sender into a folder, read back with imaplib."""
import imaplib
import os
import subprocess
import unittest

import cdp
import harness
from test_console_rules import ADMIN_PASSWORD, RulePagesFixture
from test_queue_delivery import wait_for

CLICKABLE = "input[type=submit], button"


@unittest.skipUnless(os.path.exists(cdp.CHROMIUM), "chromium is not installed")
class RulePagesBrowserTest(RulePagesFixture):
    def login(self, username, password):
        self.browser = cdp.Browser()
        self.addCleanup(self.browser.close)
        self.browser.attach_page()
        b = self.browser
        b.navigate(f"http://127.0.0.1:{self.server.http_port}/")
        b.click_and_wait_load(
            f"document.getElementById('username').value = {username!r};"
            f"document.getElementById('password').value = {password!r};"
            "document.querySelector('input[type=submit]').click();")

    def js(self, expression):
        return self.browser.evaluate(expression)

    def find(self, caption, within="document", nth=0):
        return (f"Array.from({within}.querySelectorAll('{CLICKABLE}'))"
                f".filter(e => (e.value || e.textContent).trim() === {caption!r})[{nth}]")

    def click(self, caption, within="document", nth=0):
        self.browser.click_and_wait_load(f"{self.find(caption, within, nth)}.click()")

    def title(self):
        return self.js("document.querySelector('.col.py-3 p.font-weight-bold').textContent.trim()")

    def names(self):
        """The rule names of the list, in order."""
        return self.js("Array.from(document.querySelectorAll('.col.py-3 tbody tr'))"
                       ".map(r => r.cells[1].querySelector('input[type=submit]').value)")

    def rows(self, table):
        """The number of rows of the rule form's condition (0) or action (1) table."""
        return self.js(f"document.querySelectorAll('#rule_form table')[{table + 1}]"
                       ".querySelectorAll('tbody tr').length")

    def set_value(self, old, new):
        """Types new into the rule form's text input that holds old."""
        self.js(f"Array.from(document.querySelectorAll('#rule_form input[type=text]'))"
                f".find(i => i.value === {old!r}).value = {new!r}")

    def test_administrator_road_through_incoming_rules(self):
        self.write_file_rules([], "ostel_rules.json")
        self.login("admin", ADMIN_PASSWORD)
        self.click("Маршрутизация")
        self.assertEqual(self.title(), "Глобальные правила для")
        self.click("Входящих писем")
        self.assertEqual(self.title(), "Настройки глобальных входящих правил для следующего домена")
        self.assertEqual(self.js("Array.from(document.querySelectorAll('select[name=mail_domain] "
                                 "option')).map(o => [o.value, o.selected])"),
                         [["example.test", True], ["second.test", False]])
        self.click("Далее")
        self.assertEqual(self.title(), "Глобальные правила для входящих писем домена: example.test")
        self.assertIn("Нет правил", self.js("document.querySelector('.col.py-3').textContent"))

        self.click("Добавить правило")
        self.assertEqual(self.title(), "Новое глобальное правило для входящих писем")
        self.js("document.querySelector('#rule_form input[name=rule_name]').value = 'boss mail'")
        self.set_value("user@example.com", "boss@outside.test")
        self.click("Добавить условие")
        # The rows: the operator, the conditions and the add button.
        self.assertEqual(self.rows(0), 4)
        self.click("Удалить", within="document.querySelectorAll('#rule_form table')[1]")
        self.assertEqual(self.rows(0), 3)
        self.click("Добавить действие")
        # The actions, the add button and the save button.
        self.assertEqual(self.rows(1), 4)
        self.click("Удалить", within="document.querySelectorAll('#rule_form table')[2]")
        # Every step showed the form again with what was typed; nothing is stored yet.
        self.assertEqual(self.js("document.querySelector('#rule_form input[name=rule_name]')"
                                 ".value"), "boss mail")
        self.assertEqual(self.file_rules("ostel_rules.json"), [])
        self.click("Сохранить")
        self.assertEqual(self.names(), ["boss mail"])
        (saved,) = self.file_rules("ostel_rules.json")
        self.assertEqual(saved["Condition"]["Conditions"], [["from", "=", "boss@outside.test"]])
        self.assertEqual(saved["Action"]["Actions"], [["to_folder", "INBOX"]])

        self.click("Добавить правило")
        self.js("document.querySelector('#rule_form input[name=rule_name]').value = 'second'")
        self.click("Сохранить")
        self.assertEqual(self.names(), ["boss mail", "second"])
        # The switch: a check mark in green, narrow spaces in grey.
        self.click("✓", within="document.querySelector('.col.py-3 tbody tr')")
        self.assertEqual(self.js("document.querySelector('.col.py-3 tbody tr button').className"),
                         "btn btn-outline-secondary btn-sm btn-block")
        self.assertEqual([r["Disabled"] for r in self.file_rules("ostel_rules.json")],
                         [True, False])
        self.click("▼")
        self.assertEqual(self.names(), ["second", "boss mail"])
        self.assertEqual(self.js("document.querySelectorAll('.col.py-3 tbody button').length"), 4)

        # An edit keeps the rule switched off; delete asks first.
        self.click("boss mail")
        self.assertEqual(self.title(), "Редактирование глобального правила для входящих писем")
        self.click("Сохранить")
        self.assertEqual([(r["Name"], r["Disabled"]) for r in self.file_rules("ostel_rules.json")],
                         [("second", False), ("boss mail", True)])
        self.click("boss mail")
        b = self.browser
        b.dialogs.clear()
        b.accept_dialogs = False
        self.js(f"{self.find('Удалить')}.click()")
        self.assertEqual(b.wait_dialogs(1), ["Удалить правило?"])
        self.assertEqual(len(self.file_rules("ostel_rules.json")), 2)
        b.accept_dialogs = True
        self.click("Удалить")
        self.assertEqual(self.names(), ["second"])
        self.click("Назад")
        self.assertEqual(self.title(), "Настройки глобальных входящих правил для следующего домена")

    def test_mailbox_users_rule_moves_the_next_message(self):
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port)
        self.addCleanup(imap.logout)
        imap.login("bob@example.test", "bob pw")
        self.assertEqual(imap.create("Reports")[0], "OK")

        self.login("bob@example.test", "bob pw")
        self.click("Правила обработки входящих писем")
        self.assertEqual(self.title(), "Правила домена: example.test")
        self.click("Добавить правило")
        self.assertEqual(self.title(), "Новое правило")
        self.js("document.querySelector('#rule_form input[name=rule_name]').value = 'reports'")
        self.set_value("user@example.com", "reports@outside.test")
        self.js("Array.from(document.querySelectorAll('#rule_form select'))"
                ".find(s => Array.from(s.options).some(o => o.value === 'Reports'))"
                ".value = 'Reports'")
        self.click("Сохранить")
        self.assertEqual(self.names(), ["reports"])
        # Every button of the list names the mailbox.
        owners = self.js("Array.from(document.querySelectorAll('form'))"
                         ".filter(f => f.querySelector('input[name=action]').value"
                         ".startsWith('rule')).map(f => f.getAttribute('action') + ' ' + "
                         "f.querySelector('input[name=user_email]').value)")
        self.assertEqual(set(owners), {"/user_ctl bob@example.test"})
        self.assertEqual(len(owners), 4)  # the menu entry, the add button, switch and name

        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.smtp_port}",
                            "--from", "reports@outside.test", "--to", "bob@example.test",
                            "--header", "Subject: weekly figures", "--body", "numbers"],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        def in_reports():
            _, (n,) = imap.select("Reports")
            return int(n)
        self.assertTrue(wait_for(in_reports), "\n".join(self.server.log()))
        _, data = imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"weekly figures", data[0][1])


if __name__ == "__main__":
    unittest.main()
