"""The mail-storage and user-database source pages and the Maildir control panel of the real
ostelsrv over HTTP, on a SQLite settings database: what a typed domain becomes, refusals that
leave the registry as it was, checks that leave no temporary settings, and mailbox deletion
and export that never leave the page's domain, and a JSON source whose folder changes only to
one that holds its file or to an empty one."""
import base64
import json
import os
import re
import smtplib
import sqlite3
import stat
import subprocess
import unittest

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase
from test_json_userdb import put

SERVER_ERROR = "ошибка сервера"
BAD_DOMAIN = "Неправильный почтовый домен"
BAD_NAME = "Неправильное название провайдера"


def read_list(db_path, key):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        rows = db.execute("select coalesce(str_value, int_value, bool_value) from param_values "
                          "join names on names.id = name_id where names.name = ? order by seq",
                          (key,)).fetchall()
    finally:
        db.close()
    return [r[0] for r in rows]


def keys_like(db_path, text):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        rows = db.execute("select distinct names.name from names join param_values "
                          "on names.id = name_id where instr(names.name, ?) > 0 "
                          "or instr(coalesce(param_values.str_value, ''), ?) > 0",
                          (text, text)).fetchall()
    finally:
        db.close()
    return sorted(r[0] for r in rows)


class SourcePagesCase(ConsoleTestCase):
    """One server for the class; each test uses domains and names of its own."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        try:
            cls.db = harness.with_sqlite_settings(cls.server)
            # A queue: the server listens for SMTP only with one.
            db = sqlite3.connect(cls.db)
            with db:
                put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
                put(db, "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir",
                    [os.path.join(cls.server.root, "queue")])
            db.close()
            cls.server.start()
            if not harness.wait_port(cls.server.http_port):
                raise RuntimeError(cls.server.log())
        except BaseException:
            cls.server.close()
            raise
        cls.mailroot = os.path.join(cls.server.root, "mail")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def setUp(self):
        self.c = self.connect(self.server.http_port)
        st, _, _ = self.c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(st, 303)

    def post(self, form, origin=True):
        st, _, body = self.c.request("POST", "/ctl", form, origin=origin)
        self.assertEqual(st, 200 if origin else 403, form)
        return body.decode()

    def maildir_form(self, domain, **extra):
        form = {"action": "add_mail_storage_settings", "idx": "0",
                "storage_type": "maildirStorage", "plugin_name": "maildirStorage",
                "mail_domain": domain, "MailDirRoot": self.mailroot, "dfArchive": "Архив",
                "dfDrafts": "Черновики", "dfJunk": "Спам", "dfSent": "Отправленные",
                "dfTrash": "Корзина", "smart_host": "", "DefaultUserQuota": "100",
                "TrashAdditionalQuota": "10", "QuotaNotifyThreshold": "90"}
        form.update(extra)
        return form

    def json_form(self, name, domain, **extra):
        form = {"action": "add_usedb_provider_settings", "idx": "0",
                "provider_type": "jsonFileUserDB", "plugin_name": "jsonFileUserDB",
                "name": name, "mail_domain": domain, "use_in_gal": "off",
                "Dir": os.path.join(self.server.root, "udb"), "MasterUsersGroup": ""}
        form.update(extra)
        return form

    def assertHas(self, pattern, text):
        self.assertIsNotNone(re.search(pattern, text), pattern)

    def ldap_form(self, name, domain, **extra):
        form = {"action": "add_usedb_provider_settings", "idx": "0",
                "provider_type": "ldapUserDB", "plugin_name": "ldapUserDB", "name": name,
                "mail_domain": domain, "use_in_gal": "off", "CacheTTL": "60",
                "ConnectURIs": f"ldap://127.0.0.1:{harness.free_port()}",
                "ConnectBindDN": "cn=x", "ConnectPassword": "Ldap pw 1",
                "ConnectBaseDN": "dc=x", "UserObjectclass": "inetOrgPerson"}
        form.update(extra)
        return form

    def storages(self):
        return read_list(self.db, "MailStorages")

    def sources(self):
        ids = read_list(self.db, "UserDBProviders")
        return {i: read_list(self.db, f"UserDBProviders|{i}|Name")[0] for i in ids}

    def source_id(self, name):
        return next(i for i, n in self.sources().items() if n == name)

    def source_idx(self, name):
        return str(list(self.sources().values()).index(name) + 1)

    def storage_idx(self, domain):
        return str(self.storages().index(domain) + 1)


class StoragePagesTest(SourcePagesCase):
    def test_typed_domains_and_what_is_stored(self):
        cases = [
            ("   ", None), ("-", None), ("...", None), ("..", None), ("a/b", None),
            ("x|y", None), ("a\x01b", None),
            ("Пример.РФ", "пример.рф"), ("Mixed.Example.ORG", "mixed.example.org"), ("q", "q"),
        ]
        for typed, stored in cases:
            with self.subTest(typed=typed):
                before = self.storages()
                text = self.post(self.maildir_form(typed))
                if stored is None:
                    self.assertIn(BAD_DOMAIN, text)
                    self.assertIn("Добавление хранилища почты", text)
                    # A fresh form: nothing typed comes back.
                    self.assertNotIn(f'value="{self.mailroot}"', text)
                    self.assertEqual(self.storages(), before)
                else:
                    self.assertIn("Хранилища почты", text)
                    self.assertIn(f"<b>{stored}</b>", text)
                    self.assertEqual(self.storages(), before + [stored])
                    self.assertEqual(read_list(self.db, f"plugins|2|maildirStorage|{stored}|"
                                                        "MailDirRoot"), [self.mailroot])
        self.assertEqual(keys_like(self.db, "a/b") + keys_like(self.db, "x|y"), [])
        self.assertFalse(os.path.exists(os.path.join(self.mailroot, "a")))

        # The same domain in any spelling is a duplicate; nothing changes.
        before = self.storages()
        for typed in ("mixed.example.org", "MIXED.example.org", "ПРИМЕР.рф"):
            with self.subTest(duplicate=typed):
                self.assertIn(SERVER_ERROR, self.post(self.maildir_form(typed, MailDirRoot="/x")))
        self.assertEqual(self.storages(), before)
        self.assertEqual(read_list(self.db, "plugins|2|maildirStorage|mixed.example.org|"
                                            "MailDirRoot"), [self.mailroot])

    def test_positions_and_plugin_names_that_name_nothing(self):
        self.post(self.maildir_form("idx.test"))
        self.post(self.json_form("Idx source", "idx.test"))
        before = (self.storages(), self.sources())
        for action in ("edit_mail_storage", "edit_userdb_provider"):
            for idx in ("", "x", "-1", "+1", "1.0", str(len(before[0]) + 5), "9" * 30):
                with self.subTest(action=action, idx=idx):
                    self.assertIn(SERVER_ERROR, self.post({"action": action, "idx": idx}))
            with self.subTest(action=action, idx=None):
                self.assertIn(SERVER_ERROR, self.post({"action": action}))
        for form in (
                {"action": "edit_mail_storage", "idx": "0", "storage_type": "nope"},
                {"action": "edit_userdb_provider", "idx": "0", "provider_type": ""},
                self.maildir_form("unknown-plugin.test", plugin_name="nope"),
                self.maildir_form("relative-root.test", MailDirRoot="mail"),
                self.json_form("Unknown plugin", "idx.test", plugin_name="maildirStorage"),
                # Updates name the record they change, with its own plugin.
                self.maildir_form("nowhere.test", action="update_mail_storage_settings"),
                self.maildir_form("idx.test", action="update_mail_storage_settings",
                                  plugin_name="pgsqlMailStorage"),
                self.json_form("Idx source", "idx.test", action="update_userdb_provider_settings",
                               id="../../x"),
                {"action": "delete_mail_storage", "mail_domain": "idx.test", "plugin_name": "nope"},
                {"action": "delete_userdb_provider", "id": "nope", "plugin_name": "jsonFileUserDB"},
                {"action": "mailstor_ctl", "sub_action": "main", "PluginName": "maildirStorage",
                 "MailDomain": "nowhere.test"},
                {"action": "userdb_ctl", "sub_action": "main", "PluginName": "jsonFileUserDB",
                 "SourceID": "../x"},
                {"action": "mailstor_ctl", "PluginName": "maildirStorage",
                 "MailDomain": "idx.test"},
                {"action": "mailstor_ctl", "sub_action": "nope", "PluginName": "maildirStorage",
                 "MailDomain": "idx.test"},
        ):
            with self.subTest(form=form):
                self.assertIn(SERVER_ERROR, self.post(form))
        self.assertEqual((self.storages(), self.sources()), before)
        self.assertEqual(keys_like(self.db, "nowhere.test") + keys_like(self.db, "relative-root"),
                         [])

    def test_checks_leave_no_temporary_settings(self):
        blocked = os.path.join(self.server.root, "a-file")
        with open(blocked, "w") as f:
            f.write("x")
        checks = [
            (self.maildir_form("check.test", action="mailstor_check"), True),
            (self.maildir_form("check.test", action="mailstor_check",
                               MailDirRoot=blocked + "/mail"), False),
            # Refused by the plugin half-way through storing the form.
            (self.maildir_form("check.test", action="mailstor_check",
                               QuotaNotifyThreshold="lots"), False),
            (self.maildir_form("a/b", action="mailstor_check"), True),
            (self.maildir_form("check.test", action="mailstor_check", MailDirRoot="rel/mail"),
             False),
            (self.maildir_form("check.test", action="mailstor_check",
                               MailDirRoot=self.mailroot + "/../mail"), False),
            (self.json_form("Checked", "check.test", action="userdb_check"), True),
            (self.json_form("Checked", "check.test", action="userdb_check",
                            Dir=blocked + "/udb"), False),
            (self.ldap_form("Checked", "check.test", action="userdb_check"), False),
            (self.ldap_form("Checked", "check.test", action="userdb_check", CacheTTL="x"), False),
        ]
        for form, ok in checks:
            with self.subTest(form=form):
                text = self.post(form)
                box = re.search(r'<div class="alert alert-(success|danger)" role="alert">(.*?)'
                                r'</div>', text, re.S)
                self.assertIsNotNone(box, text)
                self.assertEqual(box.group(1) == "success", ok, box.group(2))
                self.assertEqual(keys_like(self.db, "temp_"), [])
                # Every typed value is shown again.
                self.assertIn(f'value="{form["mail_domain"]}"', text)
                if "name" in form:
                    self.assertIn(f'value="{form["name"]}"', text)
                else:
                    self.assertIn(f'value="{form["MailDirRoot"]}"', text)
                    self.assertIn(f'value="{form["QuotaNotifyThreshold"]}"', text)
        # The flag comes back as posted.
        text = self.post(self.json_form("Flagged", "check.test", action="userdb_check",
                                        use_in_gal="on"))
        self.assertHas(r'name="use_in_gal" type="hidden" value="on"', text)
        self.assertEqual(self.storages().count("check.test"), 0)

    def test_delete_needs_the_origin_and_the_domain_can_come_back(self):
        self.post(self.maildir_form("again.test"))
        form = {"action": "delete_mail_storage", "mail_domain": "again.test",
                "plugin_name": "maildirStorage"}
        self.post(form, origin=False)
        self.assertIn("again.test", self.storages())
        text = self.post(form)
        self.assertNotIn("again.test", text)
        self.assertNotIn("again.test", self.storages())
        self.assertEqual(keys_like(self.db, "again.test"), [])
        self.assertIn("<b>again.test</b>", self.post(self.maildir_form("again.test")))

        # The edit form of a storage: the domain is fixed, the delete is confirmed.
        text = self.post({"action": "edit_mail_storage", "idx": self.storage_idx("again.test")})
        self.assertIn("Параметры хранилища почты домена again.test", text)
        self.assertIsNone(re.search(r'name="mail_domain" type="text"', text))
        self.assertIn('data-confirm="Удалить хранилище?"', text)


class SourcePagesTest(SourcePagesCase):
    def test_names_domains_rename_and_escaping(self):
        for name, domain, msg in (("...", "src.test", BAD_NAME), ("  ", "src.test", BAD_NAME),
                                  ("Fine", "..", BAD_DOMAIN), ("Fine", "x|y", BAD_DOMAIN)):
            with self.subTest(name=name, domain=domain):
                text = self.post(self.json_form(name, domain))
                self.assertIn(msg, text)
                self.assertIn("Добавление провайдера БД пользователей", text)
        self.assertEqual(self.sources(), {})

        markup = '<i>Src</i> & "q"'
        text = self.post(self.json_form(markup, "Src.TEST", use_in_gal="on"))
        self.assertNotIn("<i>Src</i>", text)
        self.assertIn("<b>&lt;i&gt;Src&lt;/i&gt; &amp; &#34;q&#34;</b>", text.replace("&quot;", "&#34;"))
        sid = self.source_id(markup)
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|MailDomain"), ["src.test"])
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|UseInGal"), [1])
        # A name is taken once.
        self.assertIn(SERVER_ERROR, self.post(self.json_form(markup, "other.test")))

        text = self.post({"action": "edit_userdb_provider", "idx": self.source_idx(markup)})
        self.assertNotIn("<i>Src</i>", text)
        self.assertIn("Параметры провайдера БД пользователей домена src.test", text)
        self.assertIn('data-confirm="Удалить провайдер?"', text)
        self.assertHas(r'name="use_in_gal" type="hidden" value="on"', text)

        # Renamed and unflagged; the domain stays whatever is posted.
        self.post(self.json_form("Second", "src.test"))
        update = self.json_form("Renamed", "evil.test", action="update_userdb_provider_settings",
                                id=sid, idx=self.source_idx(markup))
        self.assertIn("<b>Renamed</b>", self.post(update))
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|Name"), ["Renamed"])
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|MailDomain"), ["src.test"])
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|UseInGal"), [0])
        # Another source's name is refused.
        self.assertIn(SERVER_ERROR, self.post(dict(update, name="Second")))
        self.assertEqual(read_list(self.db, f"UserDBProviders|{sid}|Name"), ["Renamed"])

        # Delete after the confirmation only; without the Origin nothing goes.
        form = {"action": "delete_userdb_provider", "id": sid, "plugin_name": "jsonFileUserDB"}
        self.post(form, origin=False)
        self.assertIn(sid, self.sources())
        self.post(form)
        self.assertNotIn(sid, self.sources())
        self.assertEqual(keys_like(self.db, sid), [])

    def test_a_json_source_moved_to_another_folder(self):
        """A change of a served source's folder is taken only for the folder that holds its
        file and for an empty one; any other is refused with nothing of the source changed,
        and its users go on logging in and getting mail from the folder it keeps."""
        self.post(self.maildir_form("moving.test"))
        self.post(self.json_form("Moving", "moving.test"))
        sid, idx = self.source_id("Moving"), self.source_idx("Moving")
        self.addCleanup(self.post, {"action": "delete_userdb_provider", "id": sid,
                                    "plugin_name": "jsonFileUserDB"})
        name = f"jsonUserDB_{sid}.gob"
        smtp = read_list(self.db, "SMTPListenPort")[0]
        self.server.wait_ports(smtp)

        def add_user(email):
            text = self.post({"action": "userdb_ctl", "PluginName": "jsonFileUserDB",
                              "SourceID": sid, "sub_action": "save_new_user",
                              "displayName": "m", "email": email, "alternateEmails": "",
                              "quota": "", "password": "pw 1", "passVerify": "pw 1"})
            self.assertNotIn(SERVER_ERROR, text)

        def emails(folder):
            with open(os.path.join(folder, name)) as f:
                return [u["Email"] for u in json.load(f).get("Users") or []]

        def record():
            return (read_list(self.db, f"plugins|1|jsonFileUserDB|{sid}|Dir"),
                    read_list(self.db, f"UserDBProviders|{sid}|Name"),
                    read_list(self.db, f"UserDBProviders|{sid}|UseInGal"))

        def smtp_session():
            c = smtplib.SMTP("127.0.0.1", smtp, timeout=harness.DEADLINE)
            self.addCleanup(c.close)
            c.ehlo()
            return c

        def login(email):
            auth = base64.b64encode(f"\0{email}\0pw 1".encode()).decode()
            return smtp_session().docmd("AUTH", "PLAIN " + auth)[0]

        def rcpt(email):
            c = smtp_session()
            self.assertEqual(c.mail("someone@elsewhere.test")[0], 250)
            return c.rcpt(email)[0]

        def alert(text):
            box = re.search(r'<div class="alert alert-(success|danger)" role="alert">\s*(.*?)'
                            r'\s*</div>', text, re.S)
            return box and (box.group(1), box.group(2))

        def others(folder):
            os.makedirs(folder)
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("x")

        def broken(folder):
            os.makedirs(folder)
            with open(os.path.join(folder, name), "w") as f:
                f.write('{"Users": [')

        def unwritable(folder):
            # Root writes into a folder of mode 0500: an immutable folder refuses even him.
            os.makedirs(folder)
            if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
                self.skipTest("chattr +i is not supported here")
            self.addCleanup(subprocess.run, ["chattr", "-i", folder], check=True)
            with self.assertRaises(PermissionError):
                open(os.path.join(folder, "probe"), "x").close()

        def moved_from(old):
            return lambda folder: (os.makedirs(folder),
                                   os.rename(os.path.join(old, name), os.path.join(folder, name)))

        add_user("kept@moving.test")
        kept = os.path.join(self.server.root, "udb")
        moved = os.path.join(self.server.root, "udb-moved")
        empty = os.path.join(self.server.root, "udb-empty")
        refusals = [
            ("missing", lambda folder: None, "её нет"),
            ("other files", others, f"в ней есть другие файлы, но нет файла {name}"),
            ("broken file", broken, f"файл {name} в ней не читается как база пользователей"),
            ("read-only", unwritable, "в неё нельзя записать"),
        ]
        for case, make, why in refusals:
            with self.subTest(case=case):
                folder = os.path.join(self.server.root, "udb-" + case.replace(" ", "-"))
                make(folder)
                listed = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
                text = self.post(self.json_form("Renamed", "moving.test", Dir=folder, id=sid,
                                                idx=idx, use_in_gal="on",
                                                action="update_userdb_provider_settings"))
                self.assertEqual((login("kept@moving.test"), rcpt("kept@moving.test")),
                                 (235, 250), self.server.log()[-20:])
                self.assertEqual(record(), ([kept], ["Moving"], [0]))
                self.assertEqual(sorted(os.listdir(folder)) if os.path.isdir(folder) else None,
                                 listed)
                kind, said = alert(text) or (None, text)
                self.assertEqual(kind, "danger", said)
                self.assertTrue(said.startswith(f"Папка {folder} не принята: {why}"), said)
                self.assertIn(f"База пользователей источника остаётся в папке {kept}. "
                              f"Перенесите файл {name} в папку {folder}", said)
                # The form shows the source as it is kept.
                self.assertIn(f'value="{kept}"', text)

        # The file moved by hand to another folder: the source follows it.
        moved_from(kept)(moved)
        text = self.post(self.json_form("Moving", "moving.test", Dir=moved, id=sid, idx=idx,
                                        action="update_userdb_provider_settings"))
        self.assertNotIn(SERVER_ERROR, text)
        self.assertIsNone(alert(text))
        self.assertEqual(record()[0], [moved])
        self.assertEqual(emails(moved), ["kept@moving.test"])
        self.assertEqual((login("kept@moving.test"), rcpt("kept@moving.test")), (235, 250))

        # An empty folder gets a new, empty database, said so on the page; the source's pages
        # work at once.
        os.makedirs(empty)
        text = self.post(self.json_form("Moving", "moving.test", Dir=empty, id=sid, idx=idx,
                                        action="update_userdb_provider_settings"))
        self.assertEqual(alert(text), ("success", f"В папке {empty} начата новая пустая база "
                                                  f"пользователей (файл {name}); пользователи "
                                                  f"из папки {moved} в неё не перенесены."))
        self.assertEqual(record()[0], [empty])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(empty, name)).st_mode), 0o600)
        self.assertEqual((login("kept@moving.test"), rcpt("kept@moving.test")), (535, 550))
        add_user("new@moving.test")
        self.assertEqual(emails(empty), ["new@moving.test"])
        self.assertEqual(emails(moved), ["kept@moving.test"])


class MaildirPanelTest(SourcePagesCase):
    DOMAIN = "panel.test"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = harness_client(cls.server.http_port)
        form = {"action": "add_mail_storage_settings", "idx": "0",
                "storage_type": "maildirStorage", "plugin_name": "maildirStorage",
                "mail_domain": cls.DOMAIN, "MailDirRoot": cls.mailroot, "smart_host": "",
                "DefaultUserQuota": "100", "TrashAdditionalQuota": "10",
                "QuotaNotifyThreshold": "90"}
        c.request("POST", "/ctl", form)
        c.conn.close()
        cls.domain_dir = os.path.join(cls.mailroot, cls.DOMAIN)

    def panel(self, sub, **fields):
        form = {"action": "mailstor_ctl", "sub_action": sub, "PluginName": "maildirStorage",
                "MailDomain": self.DOMAIN}
        form.update(fields)
        return self.post(form)

    def mailbox(self, local, folders=(), messages=1):
        inbox = os.path.join(self.domain_dir, local, ".maildir")
        for folder in ("",) + tuple(folders):
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(inbox, folder, sub), mode=0o700, exist_ok=True)
            for i in range(messages):
                path = os.path.join(inbox, folder, "cur", f"{i}.{local}:2,S")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
                os.write(fd, f"Subject: {i}\r\n\r\nbody {local}\r\n".encode())
                os.close(fd)
        return inbox

    def test_mailbox_list_pages(self):
        os.makedirs(self.domain_dir, exist_ok=True)
        shown = self.panel("mailboxes", page="1")
        self.assertIn(f"Почтовые ящики домена {self.DOMAIN}", shown)
        for i in range(51):
            os.makedirs(os.path.join(self.domain_dir, f"box{i:02}"), exist_ok=True)
        # A link or a file beside the mailboxes is no mailbox.
        os.symlink("/tmp", os.path.join(self.domain_dir, "zz-link"))
        extra = len([n for n in os.listdir(self.domain_dir)
                     if os.path.isdir(os.path.join(self.domain_dir, n))
                     and not os.path.islink(os.path.join(self.domain_dir, n))])
        for page, first, rows in (("1", "box00", 50), ("0", "box00", 50), ("-3", "box00", 50),
                                  ("2", None, extra - 50), ("99", None, 0)):
            with self.subTest(page=page):
                text = self.panel("mailboxes", page=page)
                self.assertIn(f"Всего ящиков: {extra}", text)
                addresses = re.findall(r"<td>\s*([^<@\s]+@" + re.escape(self.DOMAIN) + r")\s*</td>",
                                       text)
                self.assertEqual(len(addresses), rows)
                if first:
                    self.assertEqual(addresses[0], f"{first}@{self.DOMAIN}")
                self.assertNotIn("zz-link", text)
                self.assertHas(r'name="page" type="hidden" value="2"', text)
        for page in ("x", "", "1.5"):
            self.assertIn(SERVER_ERROR, self.panel("mailboxes", page=page))

    def test_delete_address_table(self):
        inbox = self.mailbox("victim")
        os.makedirs(os.path.join(self.domain_dir, "keep"), exist_ok=True)
        outside = os.path.join(self.server.root, "outside")
        os.makedirs(os.path.join(outside, "inner"), exist_ok=True)
        os.symlink(outside, os.path.join(self.domain_dir, "linked"))
        for email in ("..@panel.test", "victim", "@panel.test", "", "a/b@panel.test",
                      ".@panel.test", "../panel.test/victim@x", "x|y@panel.test",
                      "linked@panel.test"):
            with self.subTest(email=email):
                self.assertIn(SERVER_ERROR, self.panel("delete_mailbox", email=email))
        self.assertTrue(os.path.isdir(inbox))
        self.assertTrue(os.path.isdir(os.path.join(outside, "inner")))
        # The address's domain is not used: the mailbox of the panel's domain goes.
        text = self.panel("delete_mailbox", email="victim@elsewhere.test")
        self.assertFalse(os.path.exists(os.path.dirname(inbox)))
        self.assertIn("keep@panel.test", text)
        self.assertNotIn("victim@", text)
        self.assertTrue(os.path.isdir(os.path.join(outside, "inner")))

    def test_export_address_and_target_table(self):
        self.mailbox("exp", folders=(".Sent", ".A.B"), messages=2)
        target_root = os.path.join(self.server.root, "export")
        for email, target in (("exp@panel.test", "relative/dir"),
                              ("exp@panel.test", target_root + "/../x"),
                              ("exp@panel.test", ""),
                              ("exp", target_root + "/a"), ("..@panel.test", target_root + "/b"),
                              ("exp@panel.test@x", target_root + "/c"),
                              ("exp@..", target_root + "/d")):
            with self.subTest(email=email, target=target):
                self.assertIn(SERVER_ERROR, self.panel("export_mailbox", email=email,
                                                       target_folder=target))
        self.assertFalse(os.path.exists(target_root))
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "x")))

        # Another domain in the address still reads the panel's domain's mailbox.
        target = target_root + "/one"
        text = self.panel("export_mailbox", email="exp@other.test", target_folder=target)
        self.assertIn("Экспорт ящика exp@panel.test", text)
        shown = [text]

        def done():
            if "Выгрузка завершена" not in shown[0]:
                shown[0] = self.panel("page_export_mailbox", email="exp@panel.test")
            return "Выгрузка завершена" in shown[0]

        harness.wait_for(done, interval=0.2)
        text = shown[0]
        self.assertIn("Выгрузка завершена", text)
        # Shown once.
        self.assertNotIn("Выгрузка завершена", self.panel("page_export_mailbox",
                                                          email="exp@panel.test"))
        for folder in (".maildir", ".maildir/.Sent", ".maildir/.A.B"):
            for sub in ("cur", "new", "tmp"):
                st = os.stat(os.path.join(target, folder, sub))
                self.assertEqual(st.st_mode & 0o777, 0o700, (folder, sub))
            names = sorted(os.listdir(os.path.join(target, folder, "cur")))
            self.assertEqual(names, ["0.exp:2,S", "1.exp:2,S"])
            for n in names:
                st = os.stat(os.path.join(target, folder, "cur", n))
                self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(keys_like(self.db, "other.test"), [])


def harness_client(port):
    from test_console import Client
    c = Client(port)
    c.login("admin", ADMIN_PASSWORD)
    return c


if __name__ == "__main__":
    unittest.main()
