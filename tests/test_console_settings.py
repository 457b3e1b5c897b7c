"""The main settings page and its update on the real ostelsrv over HTTP: the form's sections,
rows and stored values; an update that stops at a number field that does not parse (the
keys before it written, nothing after it, no restart); a blank server name or a port out of
range refused with the reason, nothing stored; a cross-origin update refused; and a
full update that normalises the values, switches menu entries, rewrites cfg.gob and
restarts the server onto a new IMAP port."""
import os
import sqlite3
import socket
import unittest

import harness
from test_console_dashboard import ServerTestCase, content, parse
from test_json_userdb import put

SERVER_ERROR = "ошибка сервера"
# Sections and their keys, top to bottom.
SECTIONS = [
    ("Общие", ["ServerName", "WebInboxCn", "MsgSizeLimit", "Vardir"]),
    ("IMAP", ["IMAPListenIP", "IMAPListenPort", "IMAPSListenPort", "IMAPMaxClients"]),
    ("SMTP", ["SMTPListenIP", "SMTPListenPort", "SMTPSListenPort", "SMTPMaxClients"]),
    ("LMTP", ["LMTPDelivery", "LMTPHost", "LMTPPort"]),
    ("Очередь писем", ["QueueConcurrentJobs", "QueueJobTtlMinutes"]),
    ("Антиспам/антивирус", ["MilterScan", "MilterHostPort", "MilterNetTimeout",
                            "SpamScoreMimeHeader"]),
    ("Авторизация", ["MasterUserSep", "AuthNeedTLS", "AuthSecurity", "FailedAuthLookupMinutes",
                     "BanTimeMinutes", "MaxFailedAuthAttempts", "FailedAuthWhitelist"]),
    ("Шифрование транспорта", ["SslCert", "SslKey"]),
    ("Отправка писем", ["RemoteTLSMinVer", "SmtpAllowPlainForDomains", "QueueSendTimeoutSec"]),
    ("Сессии SMTP. Доступ", ["SmtpAcl", "FullallowedHosts",
                             "AllowEmptySenderForFullallowedHosts"]),
    ("Сессии SMTP. Greylist", ["CheckGreylist", "GreylistSkipDomains",
                               "GreylistRecordLifetimeHours", "WhitelistRecordLifetimeHours",
                               "CleanExpiredGreyrecordsIntervalSec"]),
    ("Сессии SMTP. DNSBL", ["CheckDnsbl", "DnsblListedAtThreshold"]),
    ("Сессии SMTP. SPF", ["BlockSpfFailedSenders", "AllowSPFNoneOrNeutral"]),
    ("DAV-сервисы (адресные книги, календари, файлы...)", ["DAVPortHTTP", "DAVPortHTTPS"]),
    ("Отчёты о доставке", ["AllowNotifyExternalUsers", "RetryBeforeNotify"]),
    ("Журналирование", ["LogConnOpenClose"]),
    ("Миграция с/на другой сервера", ["MigrationMode"]),
]
LISTS = {"FailedAuthWhitelist", "SmtpAllowPlainForDomains", "FullallowedHosts",
         "GreylistSkipDomains"}
MINIMUMS = {"QueueConcurrentJobs": "1", "QueueJobTtlMinutes": "1", "QueueSendTimeoutSec": "10"}
# The update's write order.
WRITE_ORDER = [
    "ServerName", "FullallowedHosts", "AllowEmptySenderForFullallowedHosts", "SMTPListenIP",
    "SMTPListenPort", "SMTPSListenPort", "SMTPMaxClients", "QueueConcurrentJobs",
    "QueueJobTtlMinutes", "LMTPDelivery", "LMTPHost", "LMTPPort", "IMAPListenIP",
    "IMAPListenPort", "IMAPSListenPort", "IMAPMaxClients", "WebInboxCn", "MsgSizeLimit",
    "MilterScan", "MilterHostPort", "MilterNetTimeout", "SpamScoreMimeHeader", "Vardir",
    "SslCert", "SslKey", "RemoteTLSMinVer", "SmtpAllowPlainForDomains", "QueueSendTimeoutSec",
    "MasterUserSep", "GreylistSkipDomains", "GreylistRecordLifetimeHours",
    "WhitelistRecordLifetimeHours", "CleanExpiredGreyrecordsIntervalSec",
    "DnsblListedAtThreshold", "AuthNeedTLS", "AuthSecurity", "FailedAuthLookupMinutes",
    "BanTimeMinutes", "MaxFailedAuthAttempts", "FailedAuthWhitelist", "BlockSpfFailedSenders",
    "AllowSPFNoneOrNeutral", "CheckGreylist", "SmtpAcl", "CheckDnsbl", "LogConnOpenClose",
    "DAVPortHTTP", "DAVPortHTTPS", "AllowNotifyExternalUsers", "RetryBeforeNotify",
    "MigrationMode"]


def stored(db_path, key):
    """The stored rows of key: a list of (str, int, bool) values in order."""
    db = sqlite3.connect(db_path)
    try:
        return db.execute("select str_value, int_value, bool_value from param_values "
                          "join names on names.id = name_id where name = ? order by seq",
                          (key,)).fetchall()
    finally:
        db.close()


def snapshot(db_path):
    return {k: stored(db_path, k) for k in WRITE_ORDER}


def form_rows(page):
    """The form's rows: [("section", title) or (key, control)], and the form's fields as
    a browser would post them."""
    form = content(page).find("form")
    rows, fields = [], {}
    for first, second in form.find("table").rows():
        bold = first.find("b")
        if bold is not None:
            rows.append(("section", bold.text().strip()))
            continue
        control = (second.find("textarea") or second.find("select") or
                   second.find("input", type="hidden") or second.find("input"))
        if control is None or "name" not in control.attrs:
            continue
        name = control.attrs["name"]
        rows.append((name, control))
        if control.tag == "textarea":
            fields[name] = control.text()
        elif control.tag == "select":
            chosen = [o for o in control.iter("option") if "selected" in o.attrs]
            fields[name] = (chosen or list(control.iter("option")))[0].attrs["value"]
        else:
            fields[name] = control.attrs.get("value", "")
    for hidden in form.elements():
        if hidden.tag == "input":
            fields[hidden.attrs["name"]] = hidden.attrs["value"]
    return rows, fields


def menu(page):
    return [i.attrs.get("value") for i in page.find("ul", id="menu").iter("input")
            if i.attrs.get("type") == "submit"]


class SettingsTestCase(ServerTestCase):
    @classmethod
    def prepare(cls):
        db = sqlite3.connect(cls.db_path)
        with db:
            put(db, "RemoteTLSMinVer", ["1.1"])
            put(db, "FullallowedHosts", ["10.1.0.0/16", "127.0.0.1"])
        db.close()

    def page(self, c):
        st, _, body = c.request("POST", "/ctl", {"action": "settings"})
        self.assertEqual(st, 200)
        return parse(body.decode())

    def cfg_stat(self):
        st = os.stat(os.path.join(self.server.data_dir, "cfg.gob"))
        return st.st_ino, st.st_mtime_ns


class SettingsPageTest(SettingsTestCase):
    dropped = ("WebInboxCn", "RetryBeforeNotify", "LogConnOpenClose", "GreylistSkipDomains")

    def test_page_sections_rows_and_stored_values(self):
        page = self.page(self.admin())
        self.assertEqual(content(page).find("p").text().strip(), "Основные настройки")
        rows, fields = form_rows(page)
        expected = []
        for title, keys in SECTIONS:
            expected.append(("section", title))
            expected += keys
        self.assertEqual([r if r[0] == "section" else r[0] for r in rows], expected)
        self.assertEqual(sum(1 for r in rows if r[0] != "section"), 51)
        controls = dict(r for r in rows if r[0] != "section")
        for key, control in controls.items():
            if key in LISTS:
                self.assertEqual(control.tag, "textarea", key)
            if key in MINIMUMS:
                self.assertEqual(control.attrs.get("min"), MINIMUMS[key], key)
        self.assertEqual(controls["RemoteTLSMinVer"].tag, "select")
        # "1.1" is none of the three versions: nothing is selected.
        self.assertEqual([(o.attrs["value"], "selected" in o.attrs)
                          for o in controls["RemoteTLSMinVer"].iter("option")],
                         [("1.3", False), ("1.2", False), ("1.0", False)])
        # Stored values, and the empty values of keys the database lacks.
        self.assertEqual(fields["FullallowedHosts"], "10.1.0.0/16\n127.0.0.1")
        self.assertEqual(fields["IMAPListenPort"], str(stored(self.db_path, "IMAPListenPort")[0][1]))
        for key, empty in (("WebInboxCn", ""), ("RetryBeforeNotify", "0"),
                           ("LogConnOpenClose", "off"), ("GreylistSkipDomains", "")):
            self.assertEqual(fields[key], empty, key)
        self.assertEqual(fields["action"], "update_settings")
        submit = content(page).find("input", type="submit")
        self.assertEqual((submit.attrs["value"], submit.attrs["data-confirm"]),
                         ("Обновить", "Сервер будет перезапущен"))

    def test_update_stops_at_a_number_that_does_not_parse(self):
        c = self.admin()
        _, fields = form_rows(self.page(c))
        for broken, value in (("SMTPMaxClients", None), ("QueueJobTtlMinutes", "12x")):
            before, cfg = snapshot(self.db_path), self.cfg_stat()
            form = dict(fields, ServerName=f"changed-{broken}.example.test", LMTPHost="changed",
                        MigrationMode="on")
            if value is None:
                del form[broken]
            else:
                form[broken] = value
            st, _, body = c.request("POST", "/ctl", form)
            self.assertEqual(st, 200)
            self.assertEqual(content(parse(body.decode())).find("div", role="alert").text(),
                             SERVER_ERROR)
            after = snapshot(self.db_path)
            at = WRITE_ORDER.index(broken)
            self.assertEqual(after["ServerName"], [(f"changed-{broken}.example.test", None, None)])
            self.assertEqual({k: after[k] for k in WRITE_ORDER[at:]},
                             {k: before[k] for k in WRITE_ORDER[at:]})
            self.assertEqual(self.cfg_stat(), cfg)
        self.assertIsNone(self.server.wait_log(r"Shutting down", timeout=2))

    def test_update_refuses_a_blank_server_name_and_a_port_out_of_range(self):
        c = self.admin()
        _, fields = form_rows(self.page(c))
        blank = ("Поле «Имя сервера (используется в приветствии SMTP и в HELO/EHLO)» не может "
                 "быть пустым")
        for key, value, reason in (
                ("ServerName", "", blank), ("ServerName", "   ", blank),
                ("IMAPListenPort", "70000", "Поле «Порт IMAP»: 70000 не номер порта (1-65535)"),
                ("SMTPListenPort", "0", "Поле «Порт SMTP»: 0 не номер порта (1-65535)")):
            with self.subTest(key=key, value=value):
                before, cfg = snapshot(self.db_path), self.cfg_stat()
                form = dict(fields, LMTPHost="changed", MigrationMode="on")
                form[key] = value
                st, _, body = c.request("POST", "/ctl", form)
                self.assertEqual(st, 200)
                page = parse(body.decode())
                self.assertEqual(content(page).find("div", role="alert").text(), reason)
                # The form comes back as posted; nothing is stored, cfg.gob stays.
                self.assertEqual(form_rows(page)[1][key].strip(), value.strip())
                self.assertEqual(form_rows(page)[1]["LMTPHost"], "changed")
                self.assertEqual(snapshot(self.db_path), before)
                self.assertEqual(self.cfg_stat(), cfg)

    def test_cross_origin_update_is_refused(self):
        c = self.admin()
        _, fields = form_rows(self.page(c))
        before = snapshot(self.db_path)
        form = dict(fields, ServerName="evil.example", SmtpAcl="off")
        for headers in ({"Origin": "http://evil.example"},
                        {"Origin": f"http://127.0.0.1:{self.server.http_port + 1}"}):
            self.assertEqual(c.request("POST", "/ctl", form, headers)[0], 403)
        self.assertEqual(c.request("POST", "/ctl", form, origin=False)[0], 403)
        self.assertEqual(snapshot(self.db_path), before)


class SettingsUpdateTest(SettingsTestCase):
    def test_update_normalises_switches_the_menu_and_restarts_onto_new_ports(self):
        c = self.admin()
        page = self.page(c)
        # The defaults: the access lists on, migration mode off.
        self.assertNotIn("Мигрируемые домены", menu(page))
        self.assertIn("Белый. IP серверов отправителей", menu(page))
        _, fields = form_rows(page)
        old_imap = int(fields["IMAPListenPort"])
        self.assertTrue(harness.wait_port(old_imap))
        new_imap = harness.free_port()
        cfg = self.cfg_stat()
        form = dict(fields, ServerName="  New Name.example.test \t",
                    FailedAuthWhitelist="10.0.0.0 / 8\n\n  192.168.1.1  \r\nHOST.Example.TEST\n\n",
                    SmtpAcl="off", MigrationMode="on", IMAPListenPort=str(new_imap),
                    RemoteTLSMinVer="1.2", LogConnOpenClose="off")
        st, _, body = c.request("POST", "/ctl", form)
        self.assertEqual(st, 200)
        page = parse(body.decode())
        # The answer is the page read anew, under the menu of the stored switches.
        _, shown = form_rows(page)
        self.assertEqual(shown["ServerName"], "New Name.example.test")
        self.assertEqual(shown["FailedAuthWhitelist"], "10.0.0.0/8\n192.168.1.1\nhost.example.test")
        self.assertEqual(shown["RemoteTLSMinVer"], "1.2")
        self.assertEqual(shown["IMAPListenPort"], str(new_imap))
        self.assertIn("Мигрируемые домены", menu(page))
        self.assertNotIn("Белый. IP серверов отправителей", menu(page))
        self.assertEqual(stored(self.db_path, "FailedAuthWhitelist"),
                         [("10.0.0.0/8", None, None), ("192.168.1.1", None, None),
                          ("host.example.test", None, None)])
        self.assertEqual(stored(self.db_path, "LogConnOpenClose"), [(None, None, 0)])

        # cfg.gob is written again, then the pass ends and a new one listens on the new port.
        self.assertNotEqual(self.cfg_stat(), cfg)
        self.assertIsNotNone(self.server.wait_log(r"Shutting down", timeout=harness.DEADLINE),
                             self.server.log())
        self.assertTrue(harness.wait_port(new_imap), self.server.log())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", old_imap), timeout=1).close()


if __name__ == "__main__":
    unittest.main()
