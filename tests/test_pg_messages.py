"""Messages in the PostgreSQL mail storage through the real ostelsrv: delivery through SMTP
and the queue, APPEND with flags and dates, the texts and header rows stored with each
message, COPY under quotas, EXPUNGE through the recovery folder, and a second session on an
expunged folder. A JSON user database and one domain on pgStorage in its own database."""
import base64
import hashlib
import json
import os
import re
import secrets
import smtplib
import sqlite3
import subprocess
import tempfile
import time
import unittest
import uuid

import harness
import imap_consistency
from test_json_userdb import put, user
from test_pg_storage import ROOT, PgServerCase
from test_queue_stores import get_int

SOURCE = "0123456789abcdef0123456789abcdef"
UDB_ROOT = "plugins|1|jsonFileUserDB"
PG_ROOT = "plugins|2|pgStorage"
QUEUE = "plugins|3|sqliteFilesSmtpQueue"
DOMAIN = "example.test"
PW = "pw one"
TRASH = "Trash"
RECOVERY = "__RECOVERY__"
DATE = '"14-Dec-2020 10:00:00 +0000"'
DATE_TS = 1607940000
# How long the sessions of the concurrency checks work; longer by hand.
STRESS_SECONDS = float(os.environ.get("OSTEL_IMAP_STRESS_SECONDS", "3"))

SINGLE = (b"Date: D\nSubject: S\nFrom: N <L@H>\nTo: L2@H2\nMessage-ID: M\n"
          b"Content-Type: text/plain; charset=utf-8\n\nabcde\nfghij\n")
SINGLE_ENVELOPE = ('("D" "S" (("N" NIL "L" "H")) (("N" NIL "L" "H")) (("N" NIL "L" "H")) '
                   '((NIL NIL "L2" "H2")) NIL NIL NIL "M")')
SINGLE_BODY = '("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 14 2)'
SINGLE_BODYSTRUCTURE = '("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 14 2 NIL NIL NIL NIL)'


def psql(db, sql):
    env = dict(os.environ, PGDATABASE=db)
    return subprocess.run(["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          env=env, check=True, capture_output=True, text=True).stdout.rstrip("\n")


def prefix(address):
    return hashlib.sha1(address.encode()).hexdigest()


def msg(mid, subject="s", body="text\r\n", extra=""):
    return (f"Message-ID: {mid}\r\nSubject: {subject}\r\n{extra}\r\n{body}").encode()


def pg_domain_settings(s, db, domain, users, ints=(), bools=(), texts=(), password=PW):
    """Settings of server s for a JSON user database of users ((uid, address, quota MiB or
    -1), all with password) and the domain on pgStorage in database db of the test services' PostgreSQL; gives
    the settings database's path."""
    db_path = harness.with_sqlite_settings(s)
    udb_dir = os.path.join(s.root, "udb")
    os.makedirs(udb_dir, mode=0o700)
    entries = []
    for uid, address, quota in users:
        entries.append(dict(user(uid, address, password), Quota=quota))
    with open(os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
        json.dump({"Users": entries, "Groups": [], "Redirects": None}, f)
    conn = sqlite3.connect(db_path)
    with conn:
        put(conn, "UserDBProviders", [SOURCE])
        for field, value in (("Name", "local"), ("MailDomain", domain),
                             ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON")):
            put(conn, f"UserDBProviders|{SOURCE}|{field}", [value])
        put(conn, f"UserDBProviders|{SOURCE}|UseInGal", [0], "bool_value")
        put(conn, f"{UDB_ROOT}|SourceIDs", [SOURCE])
        put(conn, f"{UDB_ROOT}|{SOURCE}|Dir", [udb_dir])
        put(conn, "MailStorages", [domain])
        put(conn, f"MailStorages|{domain}|PluginName", ["pgStorage"])
        put(conn, f"MailStorages|{domain}|PluginDesc", ["PostgreSQL"])
        put(conn, f"{PG_ROOT}|mailDomains", [domain])
        key = f"{PG_ROOT}|{domain}|"
        for k, v in (("Host", os.environ["TEST_PG_HOST"]), ("MboxesDb", db),
                     ("User", os.environ.get("PGUSER", "postgres")), ("Pass", ""), *texts):
            put(conn, key + k, [v])
        for k, v in (("Port", int(os.environ["TEST_PG_PORT"])), ("MaxConn", 10), *ints):
            put(conn, key + k, [v], "int_value")
        for k, v in bools:
            put(conn, key + k, [v], "bool_value")
    conn.close()
    return db_path


def queue_settings(s, db_path):
    """Settings of server s for the SQLite queue under its root, as mx.example.test."""
    conn = sqlite3.connect(db_path)
    with conn:
        put(conn, "SmtpQueue", ["sqliteFilesSmtpQueue"])
        put(conn, f"{QUEUE}|SMTPQueueDir", [os.path.join(s.root, "queue")])
        put(conn, "ServerName", ["mx.example.test"])
    conn.close()


class PgMessagesTest(PgServerCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("TEST_PG_HOST"):
            raise unittest.SkipTest("no test PostgreSQL server (TEST_PG_* unset)")
        cls.db = "pg39_" + uuid.uuid4().hex[:12]
        psql("postgres", f"CREATE DATABASE {cls.db}")
        s = harness.Server(debug=True)
        cls.server = s
        db_path = pg_domain_settings(
            s, cls.db, DOMAIN, [("u1", "bob@example.test", -1), ("u2", "carl@example.test", 1),
                                ("u3", "dora@example.test", -1), ("u4", "erin@example.test", 1),
                                ("u5", "fay@example.test", -1), ("u6", "gus@example.test", -1)],
            ints=[("DefaultUserQuota", 0), ("TrashAdditionalQuota", 1)],
            bools=[("RecoveryEnabled", 1)], texts=[("Trash", TRASH), ("Sent", "Sent")])
        queue_settings(s, db_path)
        cls.imap_port = get_int(db_path, "IMAPListenPort")
        cls.smtp_port = get_int(db_path, "SMTPListenPort")
        s.start()
        if not harness.wait_port(cls.imap_port) or not harness.wait_port(cls.smtp_port):
            s.close()
            raise RuntimeError(f"no listeners: {s.log()}")

    def sql(self, q):
        # Leading empty lines are rows too (a message without flags).
        return psql(self.db, q)

    def folder(self, m, msgs):
        """A new folder of the mailbox holding msgs, given as (bytes, flags) pairs."""
        name = "f" + uuid.uuid4().hex[:8]
        self.assertEqual(m.create(name)[0], "OK")
        for data, flags in msgs:
            typ, resp = m.append(name, flags, DATE, data)
            self.assertEqual(typ, "OK", resp)
        return name

    def rows(self, who, folder, cols, order="m.id"):
        """One line per message of the folder: the columns asked for, "|"-separated."""
        p = prefix(who)
        out = self.sql(
            f'select {cols} from "{p}_message" m join "{p}_folder" f on f.id = m.folder_id '
            f'left join "{p}_envelope" e on e.message_id = m.id '
            f'left join "{p}_bodysrtucture" b on b.message_id = m.id '
            f"where f.name = '{folder}' order by {order}")
        return out.split("\n") if out else []

    def flag_names(self, who, folder):
        p = prefix(who)
        return self.rows(who, folder, f"(select coalesce(string_agg(fl.name, ' ' order by fl.name), '') "
                                      f'from "{p}_message_flag" mf join "{p}_flag" fl '
                                      f"on fl.id = any(mf.flags) where mf.message_id = m.id)")

    def test_delivery_and_append_store_their_analysis(self):
        m = self.login()
        with tempfile.NamedTemporaryFile("wb", suffix=".eml") as f:
            f.write(SINGLE)
            f.flush()
            r = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.smtp_port}",
                                "--from", "ext@outside.test", "--to", "bob@example.test",
                                "--data", f.name], capture_output=True, text=True,
                                timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        harness.wait_for(lambda: self.rows("bob@example.test", "INBOX", "m.id"), interval=0.2)
        typ, resp = m.append("INBOX", r"(\Seen $Label1)", DATE, SINGLE)
        self.assertEqual(typ, "OK", resp)
        stored = self.rows("bob@example.test", "INBOX", "e.data, b.struct, b.struct_ext")
        self.assertEqual(len(stored), 2, self.server.log())
        # swaks ends the data with one more line: only the envelope of the delivered copy is
        # the same.
        self.assertTrue(stored[0].startswith(SINGLE_ENVELOPE + "|"), stored[0])
        self.assertEqual(stored[1], "|".join([SINGLE_ENVELOPE, SINGLE_BODY, SINGLE_BODYSTRUCTURE]))
        self.assertEqual(self.rows("bob@example.test", "INBOX", "m.date")[1], str(DATE_TS))
        self.assertEqual(self.flag_names("bob@example.test", "INBOX")[1], r"$Label1 \Seen")
        p = prefix("bob@example.test")
        uid = self.rows("bob@example.test", "INBOX", "m.id")[1]
        self.assertEqual(self.sql(f'select section, name, raw_value from "{p}_message_header" '
                                  f"where message_id = {uid} order by id").split("\n"),
                         ["{}|Date|D", "{}|Subject|S", "{}|From|N <L@H>", "{}|To|L2@H2",
                          "{}|Message-ID|M", "{}|Content-Type|text/plain; charset=utf-8"])
        # A keyword in other letter case is the same flag; SELECT lists it.
        self.assertEqual(m.append("INBOX", r"($LABEL1)", DATE, SINGLE)[0], "OK")
        self.assertEqual(self.sql(f"select count(*) from \"{p}_flag\" "
                                  f"where lower(name) = '$label1'"), "1")
        self.assertEqual(m.select("INBOX")[0], "OK")
        self.assertIn(b"$Label1", m.response("FLAGS")[1][0])
        typ, data = m.status("INBOX", "(MESSAGES)")
        self.assertIn(b"MESSAGES 3", data[0])
        # GETQUOTAROOT counts a 64 KiB message against carl's 1 MiB.
        c = self.login("carl@example.test")
        typ, data = c.getquotaroot("INBOX")
        used = int(re.search(rb"STORAGE (\d+) 1024", data[1][0]).group(1))
        big = msg("<big@x>", body="x" * 65536 + "\r\n")
        self.assertEqual(c.append("INBOX", None, DATE, big)[0], "OK")
        typ, data = c.getquotaroot("INBOX")
        self.assertEqual(int(re.search(rb"STORAGE (\d+) 1024", data[1][0]).group(1)), used + 64)

    def test_delivery_reads_rules_and_usage_afresh_each_time(self):
        def send(to, subject):
            with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=harness.DEADLINE) as smtp:
                smtp.sendmail("ext@outside.test", [to], msg(f"<{uuid.uuid4().hex}@x>", subject))

        def rule_json(subject, action):
            return json.dumps({"Name": subject, "Disabled": False,
                               "Condition": {"Op": "and", "Conditions": [
                                   ["header", "Subject", "==", subject]]},
                               "Action": {"Actions": [action]}})

        def own_rules(who, *rules):
            p = prefix(who)
            self.sql(f'delete from "{p}_message_rules"')
            for r in rules:
                self.sql(f"insert into \"{p}_message_rules\"(rule) values ('{r}')")

        def subjects(who, folder):
            return self.rows(who, folder, "(select raw_value from \"%s_message_header\" h where "
                             "h.message_id = m.id and h.name = 'Subject')" % prefix(who))

        fay = "fay@example.test"
        self.login(fay).logout()
        self.sql(f"insert into global_rules(rule, domain) values "
                 f"('{rule_json('to sent', ['to_folder', 'Sent'])}', '{DOMAIN}')")
        self.addCleanup(self.sql, "delete from global_rules")
        own_rules(fay, rule_json("flag me", ["mark_as_flagged"]))
        for subject in ("to sent", "flag me", "plain"):
            send(fay, subject)
        harness.wait_for(lambda: len(self.rows(fay, "INBOX", "m.id")) + len(
            self.rows(fay, "Sent", "m.id")) >= 3, interval=0.2)
        self.assertEqual(subjects(fay, "Sent"), ["to sent"], self.server.log())
        self.assertEqual(sorted(subjects(fay, "INBOX")), ["flag me", "plain"])
        # A last message without flags is a last empty line, which the reading drops.
        inbox_flags = dict(zip(subjects(fay, "INBOX"), self.flag_names(fay, "INBOX") + [""]))
        self.assertEqual(inbox_flags, {"flag me": r"\Flagged", "plain": ""})
        # A changed list counts from the next delivery on: nothing read before is kept.
        own_rules(fay, rule_json("flag me", ["reject"]))
        send(fay, "flag me")
        self.assertIsNotNone(self.server.wait_log(r"=> fay@example\.test message rejected by rule"),
                             self.server.log())
        self.assertEqual(len(self.rows(fay, "INBOX", "m.id")), 2)
        # So does the usage: erin's 1 MiB is full once her kept total says so.
        erin = "erin@example.test"
        self.login(erin).logout()
        self.sql(f"update \"{prefix(erin)}_folder\" set bytes = 2 * 1024 * 1024 "
                 f"where name = 'INBOX'")
        send(erin, "too much")
        self.assertIsNotNone(self.server.wait_log(
            r"=> erin@example\.test local deliver FAIL\. Quota exceeded\."), self.server.log())
        self.assertEqual(self.rows(erin, "INBOX", "m.id"), [])

    def test_texts_with_more_words_than_a_vector_holds_are_delivered_and_searched(self):
        """Short distinct tokens make a search vector larger than their text: a text of about
        1 MB of them is over the server's limit for one vector. Each message is delivered once,
        on its first try, and found by its subject and by a word from the start of its body."""
        who = "gus@example.test"
        self.login(who).logout()

        def hex_lines(size):
            lines, n = [], 0
            while n < size:
                lines.append(" ".join(secrets.token_hex(16) for _ in range(2)))
                n += len(lines[-1]) + 2
            return lines

        def armour(size):
            raw = base64.b64encode(secrets.token_bytes(size * 3 // 4)).decode()
            return (["-----BEGIN PGP MESSAGE-----", ""] +
                    [raw[i:i + 64] for i in range(0, len(raw), 64)] +
                    ["=" + raw[:4], "-----END PGP MESSAGE-----"])

        cases = {"hexa": hex_lines(1100 * 1024), "hexb": hex_lines(5 * 1024 * 1024),
                 "pgp": ["Payroll file attached, as asked."] + armour(1200 * 1024)}
        for tag, lines in cases.items():
            first = lines[0].split()[0]
            sender = f"{tag}-{uuid.uuid4().hex[:6]}@outside.test"
            data = (f"Message-ID: <{uuid.uuid4().hex}@x>\r\nSubject: Report {tag}\r\n"
                    f"Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                    "\r\n".join(lines) + "\r\n").encode()
            with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=harness.DEADLINE) as smtp:
                self.assertEqual(smtp.sendmail(sender, [who], data), {})
            mid = self.server.wait_log(rf"\[SMTP queue MID=(\S+)\] <= {re.escape(sender)}")
            self.assertIsNotNone(mid, self.server.log())
            mid = re.search(r"MID=(\S+)\]", mid).group(1)
            # The first try's answer: a failure would be tried again later.
            done = self.server.wait_log(rf"MID={re.escape(mid)}\] => gus@example\.test "
                                        r"local deliver (OK|FAIL)")
            self.assertIsNotNone(done, self.server.log())
            self.assertIn("local deliver OK", done, tag)
            m = self.login(who)
            self.assertEqual(m.select("INBOX")[0], "OK")
            for criteria in (f"SUBJECT {tag}", f"BODY {first}", f"TEXT {first}",
                             f"SUBJECT {tag} BODY {first}"):
                typ, found = m.search(None, criteria)
                self.assertEqual((typ, len(found[0].split())), ("OK", 1), (tag, criteria))
            m.logout()

    def test_malformed_messages_are_stored(self):
        m = self.login()
        deep = "".join(f"Content-Type: multipart/mixed; boundary=B{i}\r\n\r\n--B{i}\r\n"
                       for i in range(10000)).encode()
        nested = b"Content-Type: message/rfc822\r\n\r\n" * 10000
        many = (b"Content-Type: multipart/mixed; boundary=B\r\n\r\n" +
                b"".join(b"--B\r\nX-N: %d\r\n\r\nx\r\n" % i for i in range(200)) + b"--B--\r\n")
        nob = b"Content-Type: multipart/mixed; boundary=B\r\n\r\njust text\r\n"
        badlist = b"From: <<<\r\nTo: ,,,@\r\nSubject: =?koi8-r?B?8NLJ18XU?=\r\n\r\nx\r\n"
        broken = b"From bob Mon Dec 14\r\nSubject: x\r\n\r\nabc\r\n"
        name = self.folder(m, [(d, None) for d in (deep, nested, many, nob, badlist, broken)])
        who = "bob@example.test"
        structs = self.rows(who, name, "b.struct")
        self.assertEqual(len(structs), 6, self.server.log())
        self.assertEqual(structs[5], '("text" "plain" NIL NIL NIL "7bit" 40 4)')
        self.assertEqual(structs[3], '(("text" "plain" NIL NIL NIL "7bit" 11 1) "mixed")')
        self.assertTrue(self.rows(who, name, "e.data")[4].startswith("(NIL "), self.server.log())
        p = prefix(who)
        sections = self.sql(f'select distinct section from "{p}_message_header" h '
                            f'join "{p}_message" m on m.id = h.message_id '
                            f'join "{p}_folder" f on f.id = m.folder_id where f.name = \'{name}\'')
        for s in sections.split("\n"):
            self.assertTrue(all(0 < int(n) <= 127 for n in s.strip("{}").split(",") if n), s)

    def test_copy_keeps_everything_and_respects_the_quota(self):
        m = self.login()
        src = self.folder(m, [(msg(f"<c{i}@x>", extra="X-A: 1\r\n"), r"(\Deleted $K)" if i == 4
                               else r"(\Seen)") for i in range(1, 6)])
        dst = self.folder(m, [])
        self.assertEqual(m.select(src)[0], "OK")
        typ, resp = m.copy("5:3", dst)
        self.assertEqual(typ, "OK", resp)
        who = "bob@example.test"
        cols = "m.date, m.size, e.data, b.struct_ext"
        self.assertEqual(self.rows(who, dst, cols), self.rows(who, src, cols)[2:])
        self.assertEqual(self.flag_names(who, dst), [r"\Seen", r"$K \Deleted", r"\Seen"])
        p = prefix(who)
        hdr = (f'select count(*) from "{p}_message_header" h join "{p}_message" m '
               f'on m.id = h.message_id join "{p}_folder" f on f.id = m.folder_id '
               f"where f.name = '{{}}'")
        self.assertEqual(self.sql(hdr.format(dst)), "9")
        # A set that names nothing copies nothing and is no error.
        self.assertEqual(m.uid("COPY", "9999", dst)[0], "OK")
        self.assertEqual(len(self.rows(who, dst, "m.id")), 3)

        # carl has 1 MiB: a 600 KiB message fits once, never twice; nothing is half-copied.
        c = self.login("carl@example.test")
        body = "y" * (600 * 1024) + "\r\n"
        src = self.folder(c, [(msg("<q1@x>", body=body), None), (msg("<q2@x>"), None)])
        dst = self.folder(c, [])
        self.assertEqual(c.select(src)[0], "OK")
        self.assertEqual(c.copy("1:2", dst), ("NO", [b"[CANNOT] No space for messages to copy"]))
        self.assertEqual(self.rows("carl@example.test", dst, "m.id"), [])
        self.assertEqual(c.copy("2", dst)[0], "OK")
        self.assertEqual(len(self.rows("carl@example.test", dst, "m.id")), 1)

    def test_expunge_order_and_recovery(self):
        m = self.login()
        who = "bob@example.test"
        # Message 2 is the only one with its Message-ID (written "Message-Id"); message 3's
        # Message-ID also stands in INBOX, and INBOX's reply names message 2 in In-Reply-To.
        self.folder(m, [])  # makes sure INBOX and the defaults exist
        self.assertEqual(m.append("INBOX", None, DATE, msg("<e3@x>"))[0], "OK")
        self.assertEqual(m.append("INBOX", None, DATE,
                                  msg("<r@x>", extra="In-Reply-To: <e2@x>\r\n"))[0], "OK")
        src = self.folder(m, [
            (msg("<e1@x>"), None),
            (b"Message-Id: <e2@x>\r\nSubject: s\r\n\r\nbody\r\n", r"(\Deleted \Seen)"),
            (msg("<e3@x>"), r"(\Deleted)"),
            (msg("<e4@x>"), None), (msg("<e5@x>"), None)])
        before = len(self.rows(who, RECOVERY, "m.id"))
        self.assertEqual(m.select(src)[0], "OK")
        typ, data = m.expunge()
        self.assertEqual((typ, data), ("OK", [b"3", b"2"]))
        rec = self.rows(who, RECOVERY, "m.id")
        self.assertEqual(len(rec), before + 1)
        self.assertEqual(self.flag_names(who, RECOVERY)[-1], r"\Seen")
        self.assertIn("<e2@x>", self.rows(who, RECOVERY, "e.data")[-1])
        # Everything expunged: reported from the highest number down; CLOSE expunges too.
        all5 = self.folder(m, [(msg(f"<a{i}@x>", subject="same"), r"(\Deleted)")
                               for i in range(5)])
        self.assertEqual(m.select(all5)[0], "OK")
        self.assertEqual(m.expunge()[1], [b"5", b"4", b"3", b"2", b"1"])
        two = self.folder(m, [(msg("<a0@x>"), r"(\Deleted)"), (msg("<a1@x>"), None)])
        self.assertEqual(m.select(two)[0], "OK")
        m.untagged_responses.pop("EXPUNGE", None)
        self.assertEqual(m.close()[0], "OK")
        self.assertNotIn("EXPUNGE", m.untagged_responses)  # CLOSE removes silently
        self.assertEqual(len(self.rows(who, two, "m.id")), 1)

    def test_shared_target_is_never_limited(self):
        # carl has 1 MiB; a shared folder takes any number of copies, flags by name, and a
        # copy back into his own folders counts against his quota again.
        team = "Team" + uuid.uuid4().hex[:6]
        self.sql("insert into shared_folder_access(domain, creator, name, email_access) values "
                 f"('{DOMAIN}', 'carl@example.test', '{team}', 'carl@example.test')")
        self.sql(f"insert into sh_fol_folder(name) values ('{team}')")
        c = self.login("carl@example.test")
        src = self.folder(c, [(msg("<sh@x>", body="z" * (600 * 1024) + "\r\n"),
                               r"(\Seen $Shared1)")])
        self.assertEqual(c.select(src)[0], "OK")
        shared = f'"{ROOT}.{team}"'
        for _ in range(2):
            typ, resp = c.copy("1", shared)
            self.assertEqual(typ, "OK", resp)
        names = self.sql(
            "select coalesce(string_agg(fl.name, ' ' order by fl.name), '') from sh_fol_message m "
            "join sh_fol_folder f on f.id = m.folder_id join sh_fol_message_flag mf "
            "on mf.message_id = m.id join sh_fol_flag fl on fl.id = any(mf.flags) "
            f"where f.name = '{team}' group by m.id")
        self.assertEqual(names.split("\n"), [r"$Shared1 \Seen"] * 2)
        self.assertEqual(c.select(shared)[0], "OK")
        self.assertEqual(c.copy("1", src), ("NO", [b"[CANNOT] No space for messages to copy"]))

    def test_second_session_learns_of_expunge(self):
        a, b = self.login(), self.login()
        name = self.folder(a, [(msg(f"<t{i}@y>"), r"(\Deleted)" if i == 2 else None)
                               for i in range(1, 5)])
        self.assertEqual(a.select(name)[1], [b"4"])
        self.assertEqual(b.select(name)[0], "OK")
        self.assertEqual(b.expunge()[1], [b"2"])
        self.assertEqual(b.append(name, None, DATE, msg("<t5@y>"))[0], "OK")
        typ, _ = a.noop()
        self.assertEqual(typ, "OK")
        self.assertEqual(a.response("EXPUNGE")[1], [b"2"])
        exists = [int(x) for x in a.untagged_responses.get("EXISTS", [])]
        self.assertTrue(all(n >= 4 for n in exists), exists)

    def test_sessions_see_every_change_after_quiet_readings(self):
        """A session that has read an unchanged folder several times learns on its next
        command of a delivery, of another session's COPY, EXPUNGE and APPEND (an expunge and
        an append that leave the count as it was), and of a row removed by another writer;
        never during FETCH, and its numbering always ends as the folder's own."""
        who = "dora@example.test"
        a, b = self.login(who), self.login(who)
        for i in range(1, 4):
            self.assertEqual(b.append("INBOX", None, DATE, msg(f"<d{i}@y>"))[0], "OK")
        self.assertEqual(a.select("INBOX")[1], [b"3"])
        self.assertEqual(b.select("INBOX")[0], "OK")
        a.response("EXISTS")  # what SELECT left

        def noop():
            self.assertEqual(a.noop()[0], "OK")
            expunged = [int(x) for x in a.response("EXPUNGE")[1] if x is not None]
            exists = [int(x) for x in a.response("EXISTS")[1] if x is not None]
            return expunged, exists

        def same_numbering():
            typ, data = a.uid("SEARCH", "ALL")
            self.assertEqual(typ, "OK")
            self.assertEqual(data[0].decode().split(), self.rows(who, "INBOX", "m.id"))

        for _ in range(3):
            self.assertEqual(noop(), ([], [3]))
        same_numbering()

        with tempfile.NamedTemporaryFile("wb", suffix=".eml") as f:
            f.write(SINGLE)
            f.flush()
            r = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.smtp_port}",
                                "--from", "ext@outside.test", "--to", who, "--data", f.name],
                               capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        harness.wait_for(lambda: len(self.rows(who, "INBOX", "m.id")) >= 4, interval=0.2)
        self.assertEqual(noop(), ([], [4]))
        same_numbering()

        src = self.folder(b, [(msg("<d-src@y>"), None)])
        self.assertEqual(b.select(src)[0], "OK")
        self.assertEqual(b.copy("1", "INBOX")[0], "OK")
        self.assertEqual(b.select("INBOX")[0], "OK")
        self.assertEqual(noop(), ([], [5]))

        # Expunge one, append one: the count stays 5, the UIDs do not.
        self.assertEqual(b.store("1", "+FLAGS", r"(\Deleted)")[0], "OK")
        self.assertEqual(b.expunge()[0], "OK")
        self.assertEqual(b.append("INBOX", None, DATE, msg("<d6@y>"))[0], "OK")
        typ, data = a.fetch("1:*", "(UID)")
        # The expunged message keeps its number but gives no response.
        self.assertEqual((typ, len(data)), ("OK", 4))
        self.assertIsNone(a.response("EXPUNGE")[1][0])
        # The appended message was announced after FETCH (EXISTS 6), the expunge only now.
        self.assertEqual(noop(), ([1], [6, 5]))
        same_numbering()

        p = prefix(who)
        self.sql(f'delete from "{p}_message" where id = (select max(m.id) from "{p}_message" m '
                 f'join "{p}_folder" f on f.id = m.folder_id where f.name = \'INBOX\')')
        self.assertEqual(noop(), ([5], [4]))
        same_numbering()
        for _ in range(2):
            self.assertEqual(noop(), ([], [4]))

    def test_concurrent_sessions_stay_consistent(self):
        """Sessions on one folder append, store, fetch headers, search, copy and expunge at
        once, pipelined; every reply each one reads agrees with what it was told before."""
        problems = imap_consistency.run_sessions("127.0.0.1", self.imap_port, "dora@example.test",
                                                 PW, "Busy", "BusyCopies", seconds=STRESS_SECONDS)
        self.assertFalse(problems, "\n".join(problems[:30]))

    def test_append_is_ok_exactly_when_stored(self):
        problems = imap_consistency.append_under_expunges(
            "127.0.0.1", self.imap_port, "dora@example.test", PW, "Appends",
            seconds=STRESS_SECONDS)
        self.assertFalse(problems, "\n".join(problems[:30]))

    def test_recent_never_counts_expunged_messages(self):
        problems = imap_consistency.recent_after_expunges(
            "127.0.0.1", self.imap_port, "dora@example.test", PW, "Recent")
        self.assertFalse(problems, "\n".join(problems))


if __name__ == "__main__":
    unittest.main()
