"""The administrator's dashboard and the mailbox user's profile of the real ostelsrv, read
over HTTP and parsed: the blocks and their order, the mail domains with their storages and
user databases, the recommended DNS lines byte for byte with and without a DKIM key and the
TLS files, the profile's first visit provisioning a Maildir mailbox, and the recovery page
on a storage without recovery."""
import html.parser
import json
import os
import sqlite3
import unittest

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase
from test_json_userdb import put, put_json_source, user

SERVER_ERROR = "ошибка сервера"
SRC_EXAMPLE = "11111111111111111111111111111111"
SRC_SECOND = "22222222222222222222222222222222"
UDB_ROOT = "plugins|1|jsonFileUserDB"
MAILDIR_ROOT = "plugins|2|maildirStorage"
IDN = "пример.испытание"
IDN_ASCII = IDN.encode("idna").decode()
SERVER_NAME = "mail.example.test"
# Stored as the key store writes it; the markup in it must stay text of its box.
DKIM_LINE = ('sel._domainkey.example.test.\tIN\tTXT\t"v=DKIM1; h=sha256; k=rsa; '
             'p=MIIB</textarea><b id=escaped>x</b>"')
VOID = {"input", "img", "meta", "link", "br", "hr"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children = []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def elements(self):
        return [c for c in self.children if isinstance(c, Node)]

    def iter(self, tag=None):
        for c in self.elements():
            if tag is None or c.tag == tag:
                yield c
            yield from c.iter(tag)

    def find(self, tag, **attrs):
        for n in self.iter(tag):
            if all(n.attrs.get(k.rstrip("_")) == v for k, v in attrs.items()):
                return n
        return None

    def rows(self):
        """The rows of this table (through its tbody): [(th or first cell, second cell)]."""
        out = []
        for part in self.elements():
            for tr in ([part] if part.tag == "tr" else part.elements() if part.tag == "tbody"
                       else []):
                cells = tr.elements()
                out.append(tuple(cells))
        return out


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", {}, None)
        self.cur = self.root

    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs, self.cur)
        self.cur.children.append(n)
        if tag not in VOID:
            self.cur = n

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is not None and n.parent is not None:
            self.cur = n.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse(text):
    b = TreeBuilder()
    b.feed(text)
    b.close()
    return b.root


def content(page):
    """The content column of a console page."""
    return next(n for n in page.iter("div") if n.attrs.get("class") == "col py-3")


def blocks(page):
    """The dashboard's blocks: [(caption, content cell)]."""
    table = content(page).find("table")
    return [(th.text().strip(), td) for th, td in table.rows()]


def captions(cell):
    """Caption texts of an inner table: [(caption, style of its warning span or None, value)]."""
    out = []
    for th, td in cell.find("table").rows():
        span = th.find("span")
        out.append((th.text().strip(), span.attrs.get("style") if span else None,
                    td.text().strip()))
    return out


def write_registry(s, db_path):
    """example.test: a Maildir storage and a JSON source; second.test: a JSON source alone;
    the internationalised domain: a Maildir storage alone; a DKIM line for example.test."""
    udb_dir = os.path.join(s.root, "udb")
    os.makedirs(udb_dir, mode=0o700)
    for src, users in ((SRC_EXAMPLE, [user("u1", "bob@example.test", "bob pw"),
                                      user("u3", "dave@example.test", "dave pw")]),
                       (SRC_SECOND, [user("u2", "carol@second.test", "carol pw")])):
        with open(os.path.join(udb_dir, f"jsonUserDB_{src}.gob"), "w") as f:
            json.dump({"Users": users, "Groups": None, "Redirects": None}, f)
    mail_dir = os.path.join(s.root, "mail")
    os.makedirs(mail_dir, mode=0o700)
    db = sqlite3.connect(db_path)
    with db:
        put(db, "UserDBProviders", [SRC_EXAMPLE, SRC_SECOND])
        for src, domain in ((SRC_EXAMPLE, "example.test"), (SRC_SECOND, "second.test")):
            put_json_source(db, src, domain, domain, udb_dir)
        put(db, f"{UDB_ROOT}|SourceIDs", [SRC_EXAMPLE, SRC_SECOND])
        put(db, "MailStorages", ["example.test", IDN])
        put(db, f"{MAILDIR_ROOT}|mailDomains", ["example.test", IDN])
        for domain in ("example.test", IDN):
            put(db, f"MailStorages|{domain}|PluginName", ["maildirStorage"])
            put(db, f"MailStorages|{domain}|PluginDesc", ["Maildir"])
            put(db, f"{MAILDIR_ROOT}|{domain}|MailDirRoot", [mail_dir])
        put(db, "dkim|example.test|selector", ["sel"])
        put(db, "dkim|example.test|dnsTxt", [DKIM_LINE])
        put(db, "ServerName", [SERVER_NAME])
    db.close()
    return mail_dir


def int_setting(db_path, key):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("select int_value from param_values join names on names.id = name_id "
                          "where name = ?", (key,)).fetchone()[0]
    finally:
        db.close()


def dns_lines(domain, server, smtp, dkim=None, secure=None):
    """The expected lines; secure is (smtps, imaps, dav) or None."""
    lines = [f"{domain}.           \tIN\tMX\t10\t{server}.",
             f'{domain}.           \tIN\tTXT\t"v=spf1 mx -all"',
             f'_dmarc.{domain}.    \tIN\tTXT\t"v=DMARC1; p=quarantine; rua=mailto:abuse@{domain}"']
    if dkim:
        lines.append(dkim)
    lines += [f"imap.{domain}.      \tIN\tCNAME\t{server}.",
              f"smtp.{domain}.      \tIN\tCNAME\t{server}.",
              f"_smtp._tcp.{domain}.\tIN\tSRV\t10\t0\t{smtp}\t{server}."]
    if secure:
        smtps, imaps, dav = secure
        lines += [f"_smtps._tcp.{domain}.   \tIN\tSRV\t0\t0\t{smtps}\t{server}.",
                  f"_imaps._tcp.{domain}.   \tIN\tSRV\t0\t0\t{imaps}\t{server}.",
                  f"_carddavs._tcp.{domain}.\tIN\tSRV\t0\t0\t{dav}\t{server}.",
                  f"_caldavs._tcp.{domain}. \tIN\tSRV\t0\t0\t{dav}\t{server}.",
                  f'_carddavs._tcp.{domain}.\tIN\tTXT\t"path=/carddav"',
                  f'_caldavs._tcp.{domain}. \tIN\tTXT\t"path=/caldav"']
    return "\n".join(lines)


class ServerTestCase(ConsoleTestCase):
    """One server for the class, on a SQLite settings database without the keys in dropped;
    prepare() writes more before the server starts."""
    dropped = ()

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        s = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        cls.server = s
        try:
            cls.db_path = harness.with_sqlite_settings(s, drop=cls.dropped)
            cls.prepare()
            s.start()
            if not harness.wait_port(s.http_port):
                raise RuntimeError(s.log())
        except Exception:
            s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def admin(self):
        c = self.connect(self.server.http_port)
        c.login("admin", ADMIN_PASSWORD)
        return c


class DashboardTest(ServerTestCase):
    @classmethod
    def prepare(cls):
        cls.mail_dir = write_registry(cls.server, cls.db_path)

    def dashboard(self):
        st, _, body = self.admin().request("GET", "/ctl")
        self.assertEqual(st, 200)
        return parse(body.decode())

    def set_setting(self, key, value, column="str_value"):
        db = sqlite3.connect(self.db_path)
        with db:
            put(db, key, [value], column)
        db.close()

    def test_blocks_domains_and_states(self):
        page = self.dashboard()
        self.assertEqual(page.find("title").text(), "Панель управления Ostel | Информационная панель")
        got = blocks(page)
        # No local domain offers calendars: the DNS block follows the mail clients.
        self.assertEqual([caption for caption, _ in got],
                         ["Почтовые ящики", "Очередь SMTP", "Интернет-домены",
                          "Антиспам/антивирус", "Параметры подключения почтовых клиентов",
                          "Рекомендации для зоны DNS"])
        cells = dict(got)
        self.assertEqual(captions(cells["Почтовые ящики"]), [("Размещено на сервере", None, "0")])
        # No queue store chosen.
        queue_th = content(page).find("table").rows()[1][0]
        self.assertEqual(queue_th.find("span").attrs["style"], "background: #fbe1df;")
        self.assertEqual(cells["Очередь SMTP"].text().strip(), "")

        # Storage domains in registry order, then the provider domains not yet listed.
        domains = cells["Интернет-домены"].find("table").rows()
        self.assertEqual([th.text().strip() for th, _ in domains],
                         ["example.test", IDN, "second.test"])
        warn = "background: #fbe1df;"
        self.assertEqual([captions(td) for _, td in domains], [
            [("Хранилище", "", "Maildir"),
             ("Провайдеры БД пользователей", "", "JSON File User DB")],
            [("Хранилище", "", "Maildir"), ("Провайдеры БД пользователей", warn, "")],
            [("Хранилище", warn, ""),
             ("Провайдеры БД пользователей", "", "JSON File User DB")]])

        for scan, host_port, text in ((False, "", "Статус: выключен"),
                                      (True, "127.0.0.1:11332", "127.0.0.1:11332, Статус: включен")):
            self.set_setting("MilterScan", int(scan), "bool_value")
            self.set_setting("MilterHostPort", host_port)
            cells = dict(blocks(self.dashboard()))
            self.assertEqual(captions(cells["Антиспам/антивирус"]), [("Milter-агент", None, text)])

    def test_mail_clients_block_has_no_login_row_for_the_administrator(self):
        cells = dict(blocks(self.dashboard()))
        rows = cells["Параметры подключения почтовых клиентов"].find("table").rows()
        self.assertEqual([th.text().strip() for th, _ in rows], ["IMAP", "SMTP"])
        imap = int_setting(self.db_path, "IMAPListenPort")
        smtp = int_setting(self.db_path, "SMTPListenPort")
        for (_, td), port in zip(rows, (imap, smtp)):
            self.assertEqual(captions(td), [("Server", None, SERVER_NAME),
                                            ("Port", None, str(port)),
                                            ("Шифрование", None, ""),
                                            ("Проверка подлинности", None,
                                             "Простой пароль / Логин")])

    def dns(self):
        cells = dict(blocks(self.dashboard()))
        out = {}
        for th, td in cells["Рекомендации для зоны DNS"].find("table").rows():
            area = td.find("textarea")
            self.assertEqual(area.elements(), [])  # the stored markup stayed text
            self.assertEqual((area.attrs["disabled"], area.attrs["wrap"], area.attrs["cols"],
                              area.attrs["rows"]), ("true", "off", "80", "7"))
            out[th.text().strip()] = area.text()
        return out

    def test_dns_lines_with_and_without_key_and_tls_files(self):
        smtp = int_setting(self.db_path, "SMTPListenPort")
        smtps = int_setting(self.db_path, "SMTPSListenPort")
        imaps = int_setting(self.db_path, "IMAPSListenPort")
        dav = int_setting(self.db_path, "DAVPortHTTPS")
        idn_caption = f"{IDN} ({IDN_ASCII})"

        # example.test has a key, the others have none; no TLS files yet.
        got = self.dns()
        self.assertEqual(list(got), ["example.test", idn_caption, "second.test"])
        self.assertEqual(got["example.test"], dns_lines("example.test", SERVER_NAME, smtp,
                                                        DKIM_LINE))
        self.assertEqual(got["second.test"], dns_lines("second.test", SERVER_NAME, smtp))
        self.assertEqual(got[idn_caption], dns_lines(IDN_ASCII, SERVER_NAME, smtp))

        harness.write_cert(self.server)
        self.addCleanup(lambda: [os.remove(os.path.join(self.server.root, "certs", f))
                                 for f in ("cert.pem", "key.pem")])
        # The TLS files and an internationalised server name; a stored 0 is the default port.
        server_idn = "почта.пример.испытание"
        self.set_setting("ServerName", server_idn)
        self.addCleanup(self.set_setting, "ServerName", SERVER_NAME)
        got = self.dns()
        server_ascii = server_idn.encode("idna").decode()
        self.assertEqual(got["example.test"],
                         dns_lines("example.test", server_ascii, smtp, DKIM_LINE,
                                   (smtps, imaps, dav)))
        self.assertEqual(got["second.test"],
                         dns_lines("second.test", server_ascii, smtp, None, (smtps, imaps, dav)))
        self.set_setting("DAVPortHTTPS", 0, "int_value")
        self.addCleanup(self.set_setting, "DAVPortHTTPS", dav, "int_value")
        self.assertEqual(self.dns()[idn_caption],
                         dns_lines(IDN_ASCII, server_ascii, smtp, None, (smtps, imaps, 8809)))

    def test_profile_provisions_the_mailbox_and_names_the_login(self):
        c = self.connect(self.server.http_port)
        self.assertEqual(c.login("bob@example.test", "bob pw")[1].getheader("Location"), "/")
        def mailboxes():
            return [root for root, dirs, _ in os.walk(self.mail_dir) if "cur" in dirs]
        self.assertEqual(mailboxes(), [])
        st, _, body = c.request("GET", "/user_ctl")
        self.assertEqual(st, 200)
        page = parse(body.decode())
        self.assertEqual(content(page).find("p").text().strip(), "Профиль пользователя: bob@example.test")
        self.assertEqual(mailboxes(), [os.path.join(self.mail_dir, "example.test", "bob", ".maildir")])
        got = blocks(page)
        self.assertEqual([caption for caption, _ in got],
                         ["Параметры подключения почтовых клиентов"])
        for _, td in got[0][1].find("table").rows():
            self.assertEqual(captions(td)[-1],
                             ("Логин/Имя пользователя", None, "bob@example.test"))

        # Maildir keeps no recovery flag: both recovery pages are the server error page.
        for form in ({"action": "recovery_settings"},
                     {"action": "recovery_settings_update", "show_recovery": "on"}):
            st, _, body = c.request("POST", "/user_ctl", form)
            self.assertEqual(st, 200)
            self.assertIn(SERVER_ERROR, body.decode(), form)

    def test_profile_whose_mailbox_cannot_be_made_is_the_server_error_page(self):
        # A file stands where the mailbox's folder would be made.
        domain_dir = os.path.join(self.mail_dir, "example.test")
        os.makedirs(domain_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(domain_dir, "dave"), "w"):
            pass
        c = self.connect(self.server.http_port)
        c.login("dave@example.test", "dave pw")
        st, _, body = c.request("GET", "/user_ctl")
        self.assertEqual(st, 200)
        self.assertEqual(content(parse(body.decode())).find("div", role="alert").text(),
                         SERVER_ERROR)

if __name__ == "__main__":
    unittest.main()
