"""The JSON user database's console pages through "userdb_ctl" of the real ostelsrv over HTTP:
the page table behind the source's control panel, refusals with their messages, ids that name
nothing, posts without Origin, overlapping edits, what the file holds, and a user created here
logging in with the password exactly as typed."""
import json
import os
import re
import sqlite3
import threading
import unittest

import harness
from test_console import ADMIN_PASSWORD, Client, ConsoleTestCase

SERVER_ERROR = "ошибка сервера"
DOMAIN = "json.test"


class JsonConsoleTest(ConsoleTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        try:
            cls.db = harness.with_sqlite_settings(cls.server)
            cls.server.start()
            if not harness.wait_port(cls.server.http_port):
                raise RuntimeError(cls.server.log())
        except BaseException:
            cls.server.close()
            raise
        cls.udb_dir = os.path.join(cls.server.root, "udb")
        c = Client(cls.server.http_port)
        c.login("admin", ADMIN_PASSWORD)
        c.request("POST", "/ctl", {
            "action": "add_usedb_provider_settings", "idx": "0", "provider_type": "jsonFileUserDB",
            "plugin_name": "jsonFileUserDB", "name": "Local users", "mail_domain": DOMAIN,
            "use_in_gal": "on", "Dir": cls.udb_dir, "MasterUsersGroup": ""})
        c.conn.close()
        db = sqlite3.connect(f"file:{cls.db}?mode=ro", uri=True)
        try:
            (cls.sid,) = db.execute("select str_value from param_values join names on "
                                    "names.id = name_id where names.name = 'UserDBProviders'"
                                    ).fetchone()
        finally:
            db.close()
        cls.path = os.path.join(cls.udb_dir, f"jsonUserDB_{cls.sid}.gob")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def setUp(self):
        self.c = self.admin()

    def admin(self):
        c = self.connect(self.server.http_port)
        st, _, _ = c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(st, 303)
        return c

    def page(self, sub, c=None, origin=True, **fields):
        form = {"action": "userdb_ctl", "sub_action": sub, "SourceID": self.sid,
                "PluginName": "jsonFileUserDB"}
        form.update(fields)
        st, _, body = (c or self.c).request("POST", "/ctl", form, origin=origin)
        self.assertEqual(st, 200 if origin else 403)
        return body.decode()

    def data(self):
        with open(self.path, "rb") as f:
            raw = f.read()
        return raw, json.loads(raw)

    def user_uid(self, email):
        return next(u["Uid"] for u in self.data()[1]["Users"] or [] if u["Email"] == email)

    def group_gid(self, name):
        return next(g["Gid"] for g in self.data()[1]["Groups"] or [] if g["Name"] == name)

    def error_box(self, text):
        m = re.search(r'<div class="alert alert-danger" role="alert">\s*(.*?)\s*</div>', text, re.S)
        return m.group(1) if m else None

    def add_user(self, email, password="pw 1", **extra):
        form = {"displayName": email.split("@")[0], "email": email, "alternateEmails": "",
                "quota": "", "password": password, "passVerify": password}
        form.update(extra)
        return self.page("save_new_user", **form)

    def test_main_page_links_and_unknown_pages(self):
        text = self.page("main")
        self.assertIn("Управление локальной базой пользователей и групп JSON", text)
        forms = re.findall(r"<form[^>]*>(.*?)</form>", text.split('class="col py-3"')[1], re.S)
        subs = []
        for f in forms:
            fields = dict(re.findall(r'name="([^"]+)" type="hidden" value="([^"]*)"', f))
            self.assertEqual(fields["action"], "userdb_ctl")
            self.assertEqual((fields["SourceID"], fields["PluginName"]),
                             (self.sid, "jsonFileUserDB"))
            subs.append(fields["sub_action"])
        self.assertEqual(subs, ["user_list", "group_list", "redirect_list"])
        for sub in ("nope", "", "../main"):
            with self.subTest(sub=sub):
                self.assertIn(SERVER_ERROR, self.page(sub))
        st, _, body = self.c.request("POST", "/ctl", {"action": "userdb_ctl",
                                                      "SourceID": self.sid,
                                                      "PluginName": "jsonFileUserDB"})
        self.assertIn(SERVER_ERROR, body.decode())

    def test_refusals_in_their_order(self):
        self.add_user("taken@json.test", alternateEmails="alias@json.test")
        before = self.data()[0]
        cases = [
            ({"displayName": " "}, "Полное имя не может быть пустым"),
            ({"email": ""}, "Адрес e-mail не может быть пустым"),
            ({"email": "TAKEN@json.test"}, "Другой пользователь с таким адресом e-mail уже есть в БД"),
            ({"email": "Alias@JSON.test"},
             "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя"),
            ({"alternateEmails": "\n  ALIAS@json.test \n"},
             "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах "
             "другого пользователя"),
            ({"password": "one", "passVerify": "two"}, "Пароли не совпадают"),
            ({"password": "  ", "passVerify": "  "}, "Пароль не может быть пустым"),
        ]
        for change, msg in cases:
            with self.subTest(msg=msg):
                form = {"displayName": "New <b>one</b>", "email": "new@json.test",
                        "alternateEmails": "", "quota": "", "password": "Typed-77",
                        "passVerify": "Typed-77"}
                form.update(change)
                text = self.page("save_new_user", **form)
                self.assertEqual(self.error_box(text), msg)
                self.assertIn("Создание нового пользователя", text)
                self.assertNotIn("Typed-77", text)
                self.assertNotIn("<b>one</b>", text)
                if form["displayName"].strip():
                    self.assertIn("New &lt;b&gt;one&lt;/b&gt;", text)
        self.assertEqual(self.data()[0], before)

    def test_ids_that_name_nothing_and_posts_without_origin(self):
        self.add_user("stale@json.test")
        uid = self.user_uid("stale@json.test")
        self.page("save_new_group", groupName="Stale", email="stale-g@json.test",
                  alternateEmails="")
        gid = self.group_gid("Stale")
        before = self.data()[0]
        for sub, fields in (
                ("edit_user", {"uid": "nope"}), ("update_user", {"uid": "nope"}),
                ("reset_user_password", {"uid": ""}),
                ("save_new_password", {"uid": "nope", "password": "a", "passVerify": "a"}),
                ("edit_group", {"gid": "nope"}), ("update_group", {"gid": "nope"}),
                ("group_members", {"gid": "nope"}),
                ("add_user_to_group", {"gid": gid, "memberUidToAdd": "nope"}),
                ("add_group_to_group", {"gid": gid, "memberGidToAdd": "nope"}),
                ("add_user_to_group", {"gid": "nope", "memberUidToAdd": uid}),
                ("edit_redirect", {"rid": "nope"}), ("update_redirect", {"rid": "nope"}),
        ):
            with self.subTest(sub=sub, fields=fields):
                self.assertIn(SERVER_ERROR, self.page(sub, **fields))
        self.assertEqual(self.data()[0], before)

        # Without the console's Origin nothing is changed.
        self.page("delete_user", origin=False, uid=uid)
        self.page("save_new_user", origin=False, displayName="x", email="x@json.test",
                  password="p", passVerify="p")
        self.assertEqual(self.data()[0], before)

        # Another source id or plugin reaches no file.
        for sid, plugin in (("../" + self.sid, "jsonFileUserDB"), ("nope", "jsonFileUserDB"),
                            (self.sid, "ldapUserDB")):
            st, _, body = self.c.request("POST", "/ctl", {
                "action": "userdb_ctl", "sub_action": "user_list", "SourceID": sid,
                "PluginName": plugin})
            self.assertIn(SERVER_ERROR, body.decode())

    def test_file_shape_member_order_and_group_loop(self):
        for name in ("m1", "m2", "m3"):
            self.add_user(f"{name}@json.test")
        uids = [self.user_uid(f"{n}@json.test") for n in ("m1", "m2", "m3")]
        self.page("save_new_group", groupName="Outer", email="outer@json.test", alternateEmails="")
        self.page("save_new_group", groupName="Inner", email="inner@json.test", alternateEmails="")
        outer, inner = self.group_gid("Outer"), self.group_gid("Inner")
        raw, data = self.data()
        self.assertFalse(raw.endswith(b"\n"))
        group = next(g for g in data["Groups"] if g["Gid"] == inner)
        self.assertEqual((group["AlternateEmails"], group["MemberGroups"], group["MemberUsers"]),
                         ([], None, None))
        for uid in uids:
            self.page("add_user_to_group", gid=outer, memberUidToAdd=uid)
        self.page("add_group_to_group", gid=outer, memberGidToAdd=inner)
        # A loop through member groups is refused and nothing saved.
        before = self.data()[0]
        text = self.page("add_group_to_group", gid=inner, memberGidToAdd=outer)
        self.assertEqual(self.error_box(text), "При добавлении группы найдена петля групп-участников")
        text = self.page("add_group_to_group", gid=inner, memberGidToAdd=inner)
        self.assertEqual(self.error_box(text), "При добавлении группы найдена петля групп-участников")
        self.assertEqual(self.data()[0], before)
        # The members page asks before a removal.
        text = self.page("group_members", gid=outer)
        self.assertIn('data-confirm="', text)
        self.assertNotRegex(text, r"confirm\('")
        # Deleting a user keeps the other members in their order.
        self.page("delete_user", uid=uids[1])
        outer_group = next(g for g in self.data()[1]["Groups"] if g["Gid"] == outer)
        self.assertEqual(outer_group["MemberUsers"], [uids[0], uids[2]])
        self.page("delete_group", gid=inner)
        outer_group = next(g for g in self.data()[1]["Groups"] if g["Gid"] == outer)
        self.assertEqual(outer_group["MemberGroups"], [])

    def test_redirects_refusals_and_the_last_one(self):
        self.add_user("red-user@json.test")
        text = self.page("save_new_redirect", name="R", email="RED-USER@json.test",
                         destinationEmails="a@x.test")
        self.assertEqual(self.error_box(text),
                         "В БД есть пользователь с таким адресом e-mail")
        self.page("save_new_redirect", name="Only", email="only@json.test",
                  destinationEmails=" a@x.test \n\n b@y.test ")
        redirects = self.data()[1]["Redirects"]
        only = next(r for r in redirects if r["Email"] == "only@json.test")
        self.assertEqual(only["Destinations"], ["a@x.test", "b@y.test"])
        text = self.page("update_redirect", rid=only["Rid"], name="", email="only@json.test",
                         destinationEmails="a@x.test")
        self.assertIn("не может быть пустым", self.error_box(text))
        self.assertIn(f'value="{only["Rid"]}"', text)
        for r in self.data()[1]["Redirects"]:
            self.page("delete_redirect", rid=r["Rid"])
        raw, data = self.data()
        self.assertEqual(data["Redirects"], [])

    def test_overlapping_edits_both_land(self):
        errors = []

        def add(n):
            try:
                c = Client(self.server.http_port)
                c.login("admin", ADMIN_PASSWORD)
                for k in range(5):
                    self.page("save_new_user", c=c, displayName=f"P{n}-{k}",
                              email=f"p{n}-{k}@json.test", password="x", passVerify="x")
                c.conn.close()
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=add, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        emails = {u["Email"] for u in self.data()[1]["Users"]}
        self.assertTrue({f"p{n}-{k}@json.test" for n in range(3) for k in range(5)} <= emails)

    def test_a_new_user_logs_in_with_the_password_as_typed(self):
        password = " Leading blank pw"
        self.add_user("login@json.test", password=password)
        for typed, ok in ((password, True), (password.strip(), False)):
            with self.subTest(typed=typed):
                c = self.connect(self.server.http_port)
                st, r, _ = c.login("login@json.test", typed)
                self.assertEqual(st, 303)
                self.assertEqual(r.getheader("Location"), "/" if ok else "/login")
                self.assertEqual(c.cookie is not None, ok)

if __name__ == "__main__":
    unittest.main()
