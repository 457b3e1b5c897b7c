"""The rule pages of the real ostelsrv over HTTP: one table over the four rule stores (a
domain's incoming and outgoing rules, the address rules, a mailbox's own rules) for the
refusals and for moving, switching and deleting; two sessions changing one list at once;
the relay password of an outgoing rule; and an outgoing rule saved through the pages
refusing external delivery for the next message sent with swaks."""
import html.parser
import json
import os
import re
import sqlite3
import threading
import unittest

from test_console import ConsoleTestCase
from test_json_userdb import put, user
from test_outgoing_rules import rule, swaks
from test_queue_delivery import MAILDIR, SOURCE, mail_server, wait_for
from test_queue_stores import get_int

ADMIN_PASSWORD = "Rule pages 1"
SERVER_ERROR = "ошибка сервера"


class Forms(html.parser.HTMLParser):
    """Every form of a page: its attributes, and the fields a browser posts when no button
    is pressed (checked radios, the selected or first option, text areas), with the captions
    of its buttons."""

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self._select = self._textarea = self._button = None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"attrs": a, "fields": {}, "captions": []})
            return
        if not self.forms:
            return
        f = self.forms[-1]
        name = a.get("name")
        if tag == "input":
            if a.get("type") == "submit":
                f["captions"].append(a.get("value", ""))
            elif name and (a.get("type") != "radio" or "checked" in a):
                f["fields"].setdefault(name, a.get("value", ""))
        elif tag == "select":
            self._select = name
        elif tag == "option" and self._select:
            if "selected" in a or self._select not in f["fields"]:
                f["fields"][self._select] = a.get("value", "")
        elif tag == "textarea":
            self._textarea = name
            f["fields"][name] = ""
        elif tag == "button":
            self._button = ""

    def handle_data(self, data):
        if self._textarea:
            self.forms[-1]["fields"][self._textarea] += data
        if self._button is not None:
            self._button += data

    def handle_endtag(self, tag):
        if tag == "select":
            self._select = None
        elif tag == "textarea":
            self._textarea = None
        elif tag == "button" and self._button is not None:
            self.forms[-1]["captions"].append(self._button)
            self._button = None


def rule_form(page):
    return next(f["fields"] for f in Forms(page).forms if f["attrs"].get("id") == "rule_form")


def title(page):
    m = re.search(r'<p class="text-center font-weight-bold">\s*(.*?)\s*</p>', page, re.S)
    return m and m.group(1)


class Admin:
    """One administrator session of its own."""

    def __init__(self, case, port):
        self.c = case.connect(port)
        st, r, _ = self.c.login("admin", ADMIN_PASSWORD)
        assert r.getheader("Location") == "/", r.getheader("Location")

    def post(self, path, form):
        st, _, body = self.c.request("POST", path, form)
        assert st == 200, st
        return body.decode()


def store_case(name, path, ids, prefix, read, write):
    return {"name": name, "path": path, "ids": ids, "prefix": prefix, "read": read,
            "write": write}


class RulePagesFixture(ConsoleTestCase):
    """example.test with bob and carol, the group Team, on Maildir; second.test on Maildir
    without a user database."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.db_path, cls.maildir = mail_server(
            admin_password=ADMIN_PASSWORD,
            # second.test keeps its mail on Maildir too, but has no user database.
            settings=[("MailStorages", ["example.test", "second.test"]),
                      ("MailStorages|second.test|PluginName", ["maildirStorage"]),
                      ("MailStorages|second.test|PluginDesc", ["Maildir"])])
        db = sqlite3.connect(cls.db_path)
        with db:
            put(db, f"{MAILDIR}|mailDomains", ["example.test", "second.test"])
            put(db, f"{MAILDIR}|second.test|MailDirRoot",
                [os.path.join(cls.server.root, "maildir2")])
        db.close()
        path = os.path.join(cls.server.root, "udb", f"jsonUserDB_{SOURCE}.gob")
        with open(path, "w") as f:
            json.dump({"Users": [user("u1", "bob@example.test", "bob pw"),
                                 user("u2", "carol@example.test", "carol pw")],
                       "Groups": [{"Gid": "g1", "Name": "Team", "Email": "team@example.test",
                                   "AlternateEmails": None, "MemberGroups": None,
                                   "MemberUsers": ["u1", "u2"]}],
                       "Redirects": None}, f)
        cls.smtp_port = get_int(cls.db_path, "SMTPListenPort")
        cls.imap_port = get_int(cls.db_path, "IMAPListenPort")
        cls.server.wait_ports(cls.server.http_port)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def admin(self):
        return Admin(self, self.server.http_port)

    # --- the stores, read and written as the server keeps them ---------------------------

    def file_rules(self, *parts):
        try:
            with open(os.path.join(self.maildir, "example.test", *parts)) as f:
                return json.load(f) or []
        except FileNotFoundError:
            return []

    def write_file_rules(self, rules, *parts):
        d = os.path.join(self.maildir, "example.test", *parts[:-1])
        os.makedirs(d, mode=0o700, exist_ok=True)
        with open(os.path.join(d, parts[-1]), "w") as f:
            json.dump(rules, f)

    def address_rules(self):
        db = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True)
        try:
            row = db.execute("select str_value from param_values join names on names.id = "
                             "name_id where names.name = 'AddressRules'").fetchone()
        finally:
            db.close()
        return json.loads(row[0]) if row and row[0] else []

    def write_address_rules(self, rules):
        db = sqlite3.connect(self.db_path)
        with db:
            put(db, "AddressRules", [json.dumps(rules)])
        db.close()

    def stores(self):
        return [
            store_case("incoming", "/ctl", {"mail_domain": "example.test"}, "rules_global_",
                       lambda: self.file_rules("ostel_rules.json"),
                       lambda r: self.write_file_rules(r, "ostel_rules.json")),
            store_case("outgoing", "/ctl", {"mail_domain": "example.test"},
                       "rules_outgoing_global_",
                       lambda: self.file_rules("ostel_outgoing_rules.json"),
                       lambda r: self.write_file_rules(r, "ostel_outgoing_rules.json")),
            store_case("address", "/ctl", {}, "rules_address_global_", self.address_rules,
                       self.write_address_rules),
            store_case("mailbox", "/user_ctl", {"user_email": "carol@example.test"}, "",
                       lambda: self.file_rules("carol", "ostel_rules.json"),
                       lambda r: self.write_file_rules(r, "carol", "ostel_rules.json")),
        ]

    @staticmethod
    def action(store, what):
        if store["prefix"]:
            return store["prefix"] + ("list" if what == "list" else f"rule_{what}")
        return "rules" if what == "list" else f"rule_{what}"

    @staticmethod
    def three():
        return [rule(n, [["to", "=", f"{n}@example.test"]],
                     [["transform_from_address", "x@example.test"]]) for n in "abc"]



class RulePagesTest(RulePagesFixture):
    def test_move_enable_delete_and_refusals(self):
        a = self.admin()
        # (what, extra fields, names afterwards or None for the error page, disabled names)
        cases = [
            ("move", {"rule_num": "2", "direction": "down"}, "acb", ""),
            ("move", {"rule_num": "2", "direction": "up"}, "bac", ""),
            ("enable", {"rule_num": "2"}, "abc", "b"),
            ("delete", {"rule_num": "2"}, "ac", ""),
            ("move", {"rule_num": "1", "direction": "up"}, None, ""),
            ("move", {"rule_num": "3", "direction": "down"}, None, ""),
            ("move", {"rule_num": "4", "direction": "up"}, None, ""),
            ("move", {"rule_num": "0", "direction": "down"}, None, ""),
            ("move", {"rule_num": "2", "direction": "left"}, None, ""),
            ("enable", {"rule_num": "4"}, None, ""),
            ("enable", {"rule_num": "0"}, None, ""),
            ("enable", {}, None, ""),
            ("delete", {"rule_num": "x2"}, None, ""),
            ("delete", {"rule_num": "-1"}, None, ""),
            ("edit", {"rule_num": "4"}, None, ""),
            ("edit", {"rule_num": "2x"}, None, ""),
        ]
        for store in self.stores():
            for what, extra, names, disabled in cases:
                with self.subTest(store=store["name"], what=what, extra=extra):
                    store["write"](self.three())
                    page = a.post(store["path"], {"action": self.action(store, what),
                                                  **store["ids"], **extra})
                    got = store["read"]()
                    if names is None:
                        self.assertIn(SERVER_ERROR, page)
                        self.assertEqual(title(page), "Ошибка")
                        self.assertEqual(got, self.three())
                        continue
                    self.assertEqual("".join(r["Name"] for r in got), names)
                    self.assertEqual("".join(r["Name"] for r in got if r["Disabled"]), disabled)
                    # The list page drawn afterwards shows the new order, each rule's switch
                    # in its colour, the arrows as fixed markup.
                    edits = [f for f in Forms(page).forms
                             if f["fields"].get("action") == self.action(store, "edit")
                             and f["fields"].get("rule_num") != "0"]
                    self.assertEqual("".join(f["captions"][0] for f in edits), names)
                    self.assertEqual(page.count("&#9650;"), len(names) - 1)
                    self.assertEqual(page.count("&#10003;"), len(names) - len(disabled))
                    for f in edits:
                        self.assertEqual(f["fields"].get("user_email"),
                                         store["ids"].get("user_email"))

        # A domain without storage, and the outgoing editor of a domain without user databases.
        for action, domain in (("rules_global_list", "nowhere.test"),
                               ("rules_outgoing_global_list", ""),
                               ("rules_outgoing_global_rule_edit", "second.test"),
                               ("rules_outgoing_global_rule_edit_process", "second.test")):
            with self.subTest(action=action, domain=domain):
                page = a.post("/ctl", {"action": action, "mail_domain": domain, "rule_num": "0",
                                       "cond_op": "and"})
                self.assertIn(SERVER_ERROR, page)

    def test_mailbox_user_reaches_only_own_rules(self):
        c = self.connect(self.server.http_port)
        c.login("bob@example.test", "bob pw")
        st, r, _ = c.request("POST", "/user_ctl", {"action": "rules",
                                                   "user_email": "carol@example.test"})
        self.assertEqual((st, r.getheader("Location")), (303, "/"))
        st, _, body = c.request("POST", "/user_ctl", {"action": "rules"})
        self.assertEqual(title(body.decode()), "Правила домена: example.test")

    def test_refused_save_and_converted_header_conditions(self):
        self.write_file_rules([rule("old", [["header", "From", "=", "boss@outside.test"]],
                                    [["to_folder", "INBOX"]])], "ostel_rules.json")
        a = self.admin()
        ids = {"mail_domain": "example.test"}
        page = a.post("/ctl", {"action": "rules_global_rule_edit", "rule_num": "1", **ids})
        form = rule_form(page)
        self.assertIn("from", form.values())
        self.assertEqual(self.file_rules("ostel_rules.json")[0]["Condition"]["Conditions"],
                         [["from", "=", "boss@outside.test"]])
        # A value left empty: the typed rule again, the message above it, nothing saved.
        value = next(k for k, v in form.items() if v == "boss@outside.test")
        page = a.post("/ctl", {**form, "rule_name": "typed <name>", value: ""})
        self.assertEqual(title(page), "Редактирование глобального правила для входящих писем")
        self.assertIn('<div class="alert alert-danger" role="alert">Все поля должны быть '
                      'заполнены</div>', page)
        self.assertEqual(rule_form(page)["rule_name"], "typed name")
        self.assertEqual(self.file_rules("ostel_rules.json")[0]["Name"], "old")

    def test_titles_show_posted_values_escaped_once(self):
        a = self.admin()
        page = a.post("/ctl", {"action": "rules_domains", "rule_type_name": "<i>&",
                               "rule_type_action": "rules_global_list"})
        self.assertEqual(title(page), "Настройки глобальных &lt;i&gt;&amp; правил для "
                                      "следующего домена")
        choice = next(f for f in Forms(page).forms if "mail_domain" in f["fields"])
        self.assertEqual(choice["fields"], {"action": "rules_global_list",
                                            "mail_domain": "example.test"})
        page = a.post("/ctl", {"action": "rules_global_list", "mail_domain": "<b>x"})
        self.assertIn(SERVER_ERROR, page)

    def test_two_sessions_change_one_list_at_once(self):
        for store in self.stores():
            with self.subTest(store=store["name"]):
                store["write"](self.three())
                sessions = [self.admin(), self.admin()]
                errors = []

                def flip(session, num):
                    try:
                        for _ in range(15):
                            session.post(store["path"], {"action": self.action(store, "enable"),
                                                         "rule_num": num, **store["ids"]})
                    except Exception as e:  # noqa: BLE001 - reported below
                        errors.append(e)

                threads = [threading.Thread(target=flip, args=(s, n))
                           for s, n in zip(sessions, ("1", "3"))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertEqual([r["Disabled"] for r in store["read"]()], [True, False, True])

    def test_smart_host_password_never_shown_and_kept(self):
        relay = ["send_via_smart-host", "mailer:S3cret-pw@relay.test:2525"]
        self.write_file_rules([rule("relay", [["all"]], [relay])], "ostel_outgoing_rules.json")
        a = self.admin()
        ids = {"mail_domain": "example.test"}
        page = a.post("/ctl", {"action": "rules_outgoing_global_rule_edit", "rule_num": "1", **ids})
        self.assertNotIn("S3cret", page)
        self.assertNotIn("S3cret", a.post("/ctl", {"action": "rules_outgoing_global_list", **ids}))
        form = rule_form(page)
        self.assertIn("mailer:********@relay.test:2525", form.values())
        # Saved unchanged: the stored password stays.
        a.post("/ctl", form)
        self.assertEqual(self.file_rules("ostel_outgoing_rules.json")[0]["Action"]["Actions"],
                         [relay])
        # A new password typed in place of the mask is stored.
        key = next(k for k, v in form.items() if v == "mailer:********@relay.test:2525")
        a.post("/ctl", {**form, key: "mailer:N3w-pw@relay.test:2525"})
        self.assertEqual(self.file_rules("ostel_outgoing_rules.json")[0]["Action"]["Actions"],
                         [["send_via_smart-host", "mailer:N3w-pw@relay.test:2525"]])

    def test_saved_outgoing_rule_refuses_external_delivery(self):
        self.write_file_rules([], "ostel_outgoing_rules.json")
        a = self.admin()
        ids = {"mail_domain": "example.test"}
        page = a.post("/ctl", {"action": "rules_outgoing_global_rule_edit", "rule_num": "0", **ids})
        self.assertEqual(title(page), "Новое глобальное правило для исходящих писем")
        form = rule_form(page)
        # The group choices come from the domain's user database (an editing step only).
        cond_kw = next(k for k in form if form[k] == "to")
        groups = a.post("/ctl", {**form, cond_kw: "from_group", "change_cond_0": "from_group"})
        self.assertIn('<option value="Team">Team</option>', groups)
        # The first action's keyword becomes "reject_external": an editing step.
        act_kw = next(k for k in form if form[k] == "transform_from_address")
        page = a.post("/ctl", {**form, act_kw: "reject_external",
                               "change_act_0": "reject_external"})
        self.assertEqual(self.file_rules("ostel_outgoing_rules.json"), [])
        form = rule_form(page)
        # The condition "to" "=" ... matches bob's external mail.
        cond_val = next(k for k in form if form[k] == "user@example.com")
        form[cond_val] = "far@outside.test"
        form["rule_name"] = "stay inside"
        page = a.post("/ctl", form)
        self.assertEqual(title(page), "Глобальные правила для исходящих писем домена: example.test")
        saved = self.file_rules("ostel_outgoing_rules.json")
        self.assertEqual([(r["Name"], [a[0] for a in r["Action"]["Actions"]]) for r in saved],
                         [("stay inside", ["reject_external"])])

        r = swaks(self.smtp_port, "bob@example.test", "far@outside.test", "Plans")
        self.assertTrue(wait_for(lambda: "Recipient blocked by outgoing rules. Recipient: "
                                         "far@outside.test, Rule: stay inside" in
                                         "\n".join(self.server.log())),
                        r.stdout + "\n".join(self.server.log()))



if __name__ == "__main__":
    unittest.main()
