"""A mailbox user of a JSON user database logs in to the real console: plain logins,
master-user logins through a nested group, and a user added to the file while the server
runs."""
import hashlib
import json
import os
import sqlite3
import unittest

import harness
from test_console import ADMIN_PASSWORD, ConsoleTestCase

SOURCE = "0123456789abcdef0123456789abcdef"
ROOT = "plugins|1|jsonFileUserDB"


def digest(password):
    return hashlib.sha512(password.encode()).hexdigest()


def put(db, key, values, column="str_value"):
    """Stores a list of values (one value is a list of one) under key."""
    db.execute("insert or ignore into names(name) values(?)", (key,))
    (name_id,) = db.execute("select id from names where name = ?", (key,)).fetchone()
    db.execute("delete from param_values where name_id = ?", (name_id,))
    for seq, v in enumerate(values):
        db.execute(f"insert into param_values(name_id, seq, {column}) values(?, ?, ?)",
                   (name_id, seq, v))


def put_json_source(db, source, name, domain, udb_dir):
    """Stores the record of a JSON user database source for domain, its file kept in udb_dir
    (the lists of sources are the caller's)."""
    for field, value in (("Name", name), ("MailDomain", domain),
                         ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON File User DB")):
        put(db, f"UserDBProviders|{source}|{field}", [value])
    put(db, f"UserDBProviders|{source}|UseInGal", [0], "bool_value")
    put(db, f"{ROOT}|{source}|Dir", [udb_dir])


def user(uid, email, password):
    return {"Uid": uid, "Email": email, "Password": digest(password), "DisplayName": email,
            "AlternateEmails": None, "Quota": -1}


class JsonUserDbConsoleLoginTest(ConsoleTestCase):
    def test_mailbox_users_of_a_json_source_log_in(self):
        s = harness.Server(admin_password=ADMIN_PASSWORD)
        self.addCleanup(s.close)
        db_path = harness.with_sqlite_settings(s)
        udb_dir = os.path.join(s.root, "udb")
        os.makedirs(udb_dir, mode=0o700)
        path = os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob")
        # Masters holds Admins, which holds boss: boss is a master user.
        data = {
            "Users": [user("u1", "Bob@Example.test", "bob pw"),
                      user("u2", "boss@example.test", "boss pw")],
            "Groups": [
                {"Gid": "g1", "Name": "Admins", "Email": "admins@example.test",
                 "AlternateEmails": None, "MemberGroups": None, "MemberUsers": ["u2"]},
                {"Gid": "g2", "Name": "Masters", "Email": "masters@example.test",
                 "AlternateEmails": None, "MemberGroups": ["g1"], "MemberUsers": None}],
            "Redirects": None,
        }
        with open(path, "w") as f:
            json.dump(data, f)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE])
            put_json_source(db, SOURCE, "local", "example.test", udb_dir)
            put(db, f"{ROOT}|SourceIDs", [SOURCE])
            put(db, f"{ROOT}|{SOURCE}|MasterUsersGroup", ["Masters"])
            put(db, "MasterUserSep", ["*"])
        db.close()
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())

        def login(name, password):
            c = self.connect(s.http_port)
            _, r, _ = c.login(name, password)
            return r.getheader("Location"), c

        for name, password, ok in (
                ("bob@example.test", "bob pw", True),
                (" BOB@example.TEST ", "bob pw", True),
                ("bob@example.test", "Bob pw", False),
                ("bob@example.test*boss@example.test", "boss pw", True),
                ("boss@example.test*bob@example.test", "bob pw", False),
                ("carol@example.test", "carol pw", False)):
            where, c = login(name, password)
            self.assertEqual(where, "/" if ok else "/login", name)
            self.assertEqual(c.cookie is not None, ok, name)

        # The session is the mailbox user's: the start page leads to the user console.
        _, c = login("bob@example.test", "bob pw")
        st, r, _ = c.request("GET", "/")
        self.assertEqual((st, r.getheader("Location")), (303, "/user_ctl"))

        # A user added to the file is known at the next login, without a restart.
        data["Users"].append(user("u3", "carol@example.test", "carol pw"))
        tmp = path + ".new"
        with open(tmp, "w") as f:
            json.dump(data, f)
        os.replace(tmp, path)
        self.assertEqual(login("carol@example.test", "carol pw")[0], "/")
        self.assertEqual(s.stop(), 0, s.log())


if __name__ == "__main__":
    unittest.main()
