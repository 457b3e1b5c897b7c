"""One ostelsrv on the PostgreSQL road (settings, queue and mail on PostgreSQL, set up as
scripts/run.sh sets it up with OSTEL_STORAGE=postgresql), on a PostgreSQL server of the test's
own, so that the test can stop it: the server killed with SIGKILL, or the database stopped, while
new mailboxes get their first mail (and with it their tables) leaves every mailbox working after
the restart; SMTP answers 421 and a new IMAP connection BYE [UNAVAILABLE] while the database is
down; an IMAP STORE whose commit fails is answered NO, not OK; and a login that cannot be
checked, with the database stopped or the user database's file broken, is a temporary failure
in SMTP, IMAP and DAV that never counts towards a ban.

OSTEL_CRASH_ROUNDS and OSTEL_CRASH_USERS make the kill rounds longer for a run by hand; the
figures (sent, accepted, delivered, lost, duplicated) are printed either way."""
import base64
import email.utils
import glob
import hashlib
import http.client
import imaplib
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

import harness
from test_queue_delivery import wait_for
from test_queue_stores import PrivatePg, pg_bin
from test_two_nodes import IMAPFrom, start_pg_road

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
import first_run  # noqa: E402

FIRST_RUN = first_run.__file__
DOMAIN = first_run.DOMAIN
PW = "crash pw"
ROUNDS = int(os.environ.get("OSTEL_CRASH_ROUNDS", "3"))
USERS = int(os.environ.get("OSTEL_CRASH_USERS", "8"))


def prefix(address):
    return hashlib.sha1(address.encode()).hexdigest()


def msg(tag, rcpt):
    mid = f"<{tag}.{uuid.uuid4().hex}@outside.test>"
    return mid, (f"From: bob@outside.test\r\nTo: {rcpt}\r\nSubject: {tag}\r\n"
                 f"Message-ID: {mid}\r\nDate: {email.utils.formatdate()}\r\n\r\n"
                 f"body of {tag}\r\n").encode()


# The logins tried in each protocol: (protocol, mechanism).
LOGIN_WAYS = (("SMTP", "PLAIN"), ("SMTP", "LOGIN"), ("IMAP", "LOGIN"),
              ("IMAP", "AUTHENTICATE PLAIN"), ("DAV", "Basic"))


class Logins:
    """One SMTP session (after EHLO), one IMAP session and one DAV connection from a loopback
    address of their own, all opened when made; attempt tells how a login on one was answered."""

    def __init__(self, test, source):
        self.smtp = smtplib.SMTP("127.0.0.1", test.smtp, timeout=harness.DEADLINE,
                                 source_address=(source, 0))
        test.addCleanup(self.smtp.close)
        self.smtp.ehlo()
        self.imap = IMAPFrom(test.imap, source)
        test.addCleanup(self.imap.shutdown)
        self.dav = http.client.HTTPConnection("127.0.0.1", test.dav, timeout=harness.DEADLINE,
                                              source_address=(source, 0))
        test.addCleanup(self.dav.close)
        self.dav.connect()

    def attempt(self, proto, mech, who, pw):
        b64 = lambda t: base64.b64encode(t.encode()).decode()
        if proto == "SMTP":
            if mech == "PLAIN":
                code, text = self.smtp.docmd("AUTH", "PLAIN " + b64(f"\0{who}\0{pw}"))
            else:
                self.smtp.docmd("AUTH", "LOGIN")
                self.smtp.docmd(b64(who))
                code, text = self.smtp.docmd(b64(pw))
            return f"{code} {text.decode()}"
        if proto == "IMAP":
            try:
                if mech == "LOGIN":
                    self.imap.login(who, pw)
                else:
                    self.imap.authenticate("PLAIN", lambda _: f"\0{who}\0{pw}".encode())
                return "OK"
            except imaplib.IMAP4.abort as e:
                return f"closed: {e}"
            except imaplib.IMAP4.error as e:
                text = e.args[0]
                return "NO " + (text.decode() if isinstance(text, bytes) else text)
        self.dav.request("PROPFIND", "/caldav/", headers={
            "Authorization": "Basic " + b64(f"{who}:{pw}"), "Depth": "0"})
        r = self.dav.getresponse()
        r.read()
        return str(r.status)


class PgOutagesTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pg_bin() or not shutil.which("psql"):
            raise unittest.SkipTest("no PostgreSQL server binaries")
        cls.node = None
        cls.pg = PrivatePg()
        try:
            root, ports = start_pg_road(cls, "ostel-outages-")
            cls.smtp, cls.imap, cls.dav = ports["SMTP"], ports["IMAP"], ports["DAV"]
            cls.paths = first_run.layout(root, 1)
            for d in (os.path.dirname(cls.paths["home"]), cls.paths["home"], cls.paths["data"]):
                os.makedirs(d, mode=0o700, exist_ok=True)
            cls.first_run("ini", root)
            cls.start()
            cls.first_run("setup", root, str(cls.node.proc.pid))
            ini = first_run.read_ini(cls.paths["ini"])
            console = first_run.Console(int(ini[("web", "httpport")]),
                                        ini[("web", "adminpassword")], cls.node.proc.pid)
            console.login()
            sid = first_run.source_id(console)
            cls.users = [f"new{i}@{DOMAIN}" for i in range(USERS)]
            cls.keeper = f"keeper@{DOMAIN}"
            for u in cls.users + [cls.keeper]:
                first_run.add_user(console, sid, u, PW, u.split("@")[0])
            # Entries of a killed server are taken up again after the shortest taking period.
            cls.sql("settings", "update settings set int_value = '{1}' "
                                "where name = 'QueueJobTtlMinutes'")
            cls.node.wait_ports(cls.smtp, cls.imap, cls.dav)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.node:
            cls.node.close()
        if getattr(cls, "tmp", None):
            cls.tmp.cleanup()
        cls.pg.close()

    @classmethod
    def first_run(cls, what, root, *pid):
        r = subprocess.run(["/usr/bin/python3", FIRST_RUN, what, root, "1", *pid], env=cls.env,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"first_run.py {what}: {r.stdout}{r.stderr}\n{cls.log()}")

    @classmethod
    def start(cls):
        cls.node = harness.Server(home=cls.paths["home"], write_ini=False, debug=True).start()

    @classmethod
    def log(cls):
        return "\n".join(cls.node.log()[-80:]) if cls.node else ""

    @classmethod
    def sql(cls, db, q):
        return subprocess.run(["psql", "-X", "-q", "-tA", "-h", "127.0.0.1", "-p",
                               str(cls.pg.port), "-U", "postgres", "-d", first_run.PG_DBS[db],
                               "-v", "ON_ERROR_STOP=1", "-c", q],
                              check=True, capture_output=True, text=True).stdout.strip()

    def restart(self):
        if self.node.proc.poll() is None:
            self.node.proc.send_signal(signal.SIGKILL)
        self.node.wait_exit()
        self.node.close()
        self.start()
        self.node.wait_ports(self.smtp, self.imap, self.dav)

    def send_wake(self):
        try:
            with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as c:
                c.sendmail("bob@outside.test", [self.keeper], msg("wake", self.keeper)[1])
        except (smtplib.SMTPException, OSError):
            pass

    def login(self, who):
        m = imaplib.IMAP4("127.0.0.1", self.imap, timeout=harness.DEADLINE)
        self.addCleanup(lambda: m.shutdown() if m.state != "LOGOUT" else None)
        self.assertEqual(m.login(who, PW)[0], "OK")
        return m

    def message_ids(self, who):
        """The Message-IDs in who's INBOX, one entry per copy; None while it cannot log in."""
        uids = self.uids(who)
        return None if uids is None else [mid for mid, _ in uids]

    def uids(self, who):
        """(Message-ID, UID) of who's INBOX messages; None while it cannot log in."""
        try:
            m = imaplib.IMAP4("127.0.0.1", self.imap, timeout=harness.DEADLINE)
        except OSError:
            return None
        try:
            if m.login(who, PW)[0] != "OK" or m.select("INBOX", readonly=True)[0] != "OK":
                return None
            typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
            return [(re.search(rb"<[^>]+>", item[1]).group(0).decode(),
                     re.search(rb"UID (\d+)", item[0]).group(1).decode())
                    for item in data if isinstance(item, tuple)] if typ == "OK" else []
        except (imaplib.IMAP4.error, OSError):
            return None
        finally:
            try:
                m.logout()
            except (imaplib.IMAP4.error, OSError):
                pass

    # --- the cases -----------------------------------------------------------------------

    def test_new_mailboxes_stay_usable_after_kills_and_an_outage_in_their_first_delivery(self):
        sent, accepted = [], []   # (rcpt, mid)
        stop = threading.Event()

        def sender(targets):
            # Mail keeps arriving while the server is killed: what was answered 250 must arrive.
            i = 0
            while not stop.is_set():
                try:
                    with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as c:
                        while not stop.is_set():
                            rcpt = targets[i % len(targets)]
                            i += 1
                            mid, raw = msg("load", rcpt)
                            sent.append((rcpt, mid))
                            c.sendmail("bob@outside.test", [rcpt], raw)
                            accepted.append((rcpt, mid))
                except (smtplib.SMTPException, OSError):
                    time.sleep(0.05)

        # Each round gives its new mailboxes their first mail and kills the server a little
        # later each time, while other mail goes on arriving for the mailboxes done before.
        per_round = max(1, (len(self.users) - 2) // ROUNDS)
        fresh = list(self.users[:-2])
        done = []
        for r in range(ROUNDS):
            group = fresh[:per_round] if r < ROUNDS - 1 else fresh
            fresh = fresh[len(group):]
            load = threading.Thread(target=sender, args=(done or group,), daemon=True)
            stop.clear()
            with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE) as c:
                for u in group:
                    mid, raw = msg("first", u)
                    sent.append((u, mid))
                    c.sendmail("bob@outside.test", [u], raw)
                    accepted.append((u, mid))
            load.start()
            time.sleep(0.05 + 0.9 * r / max(1, ROUNDS - 1))
            self.node.proc.send_signal(signal.SIGKILL)
            stop.set()
            load.join()
            self.restart()
            done += group

        # The last two new mailboxes get their first mail while the database goes away.
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE) as c:
            for u in self.users[-2:]:
                mid, raw = msg("first", u)
                sent.append((u, mid))
                c.sendmail("bob@outside.test", [u], raw)
                accepted.append((u, mid))
        time.sleep(0.1)
        self.pg.stop()
        time.sleep(2)
        self.pg.start()

        # Tries that a kill cut short wait for the taking period: moved on rather than waited.
        self.sql("queue", "update smtp_queue set last_taken = last_taken - interval '1 minute', "
                          "last_try_time = last_try_time - 3600")
        # Every mailbox takes new mail and logs in.
        after = []
        for u in self.users:
            def send_one(u=u):
                try:
                    with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE) as c:
                        mid, raw = msg("after", u)
                        c.sendmail("bob@outside.test", [u], raw)
                        return (u, mid)
                except (smtplib.SMTPException, OSError):
                    return None
            one = wait_for(send_one)
            self.assertTrue(one, self.log())
            after.append(one)
        sent += after
        accepted += after

        def boxes():
            got = {u: self.message_ids(u) for u in self.users}
            want = {mid for _, mid in accepted}
            have = {mid for ids in got.values() if ids for mid in ids}
            if all(v is not None for v in got.values()) and want <= have:
                return got
            # A try that failed while the database was away waits for its retry, and an entry
            # that a killed server had taken for the taking period: their clocks are moved on,
            # and a new message starts the next pass.
            self.sql("queue", "update smtp_queue set last_taken = least(last_taken, now() - "
                              "interval '1 minute'), last_try_time = last_try_time - 3600")
            self.send_wake()
            return None
        got = wait_for(boxes, max(harness.DEADLINE, len(accepted) // 4)) or {
            u: self.message_ids(u) for u in self.users}
        unusable = [u for u, ids in got.items() if ids is None]
        self.assertEqual(unusable, [], self.log())
        copies = {}
        for ids in got.values():
            for mid in ids:
                copies[mid] = copies.get(mid, 0) + 1
        lost = [mid for _, mid in accepted if mid not in copies]
        duplicated = [mid for mid, n in copies.items() if n > 1]
        print(f"\nkill rounds: {ROUNDS}, mailboxes: {len(self.users)}, sent {len(sent)}, "
              f"accepted {len(accepted)}, delivered {len(copies)}, lost {len(lost)}, "
              f"duplicated {len(duplicated)}, still queued "
              f"{self.sql('queue', 'select count(*) from smtp_queue')}", file=sys.stderr)
        self.assertEqual(lost, [], self.log())
        self.assertEqual(duplicated, [])
        for u in self.users:
            self.assertEqual(self.sql("mail", f'select version, dirty from "{prefix(u)}'
                                              '_schema_migrations"').split("|")[1], "f")
        self.assertEqual(self.sql("mail", "select dirty from schema_migrations"), "f")

    def test_logins_that_cannot_be_checked_are_temporary_failures_never_counted(self):
        who, source = self.keeper, "127.0.0.7"
        # The address is not exempt and a few failures ban it: every try below would have
        # banned it had it counted (the last part shows that wrong passwords do).
        self.assertLessEqual(int(self.sql("settings", "select int_value[1] from settings "
                                                      "where name = 'MaxFailedAuthAttempts'")), 3)
        self.assertNotIn(source, self.sql("settings", "select str_value from settings "
                                                      "where name = 'FailedAuthWhitelist'"))
        temporary = {"SMTP": "454 4.7.0 Temporary authentication failure",
                     "IMAP": "NO [UNAVAILABLE] Service is currently unavailable. Try again later",
                     "DAV": "503"}
        accepted = {"SMTP": "235 Authentication successful", "IMAP": "OK", "DAV": "207"}
        [udb_file] = glob.glob(os.path.join(self.paths["users"], "jsonUserDB_*.gob"))
        with open(udb_file, "rb") as f:
            udb = f.read()

        def broken_file(broken):
            with open(udb_file, "wb") as f:
                f.write(b'{"Users": [' if broken else udb)

        outages = (("PostgreSQL stopped", lambda down: self.pg.stop() if down else self.pg.start()),
                   ("user database file broken", broken_file))
        for outage, make in outages:
            # Sessions greeted before the outage go on after each temporary failure.
            logins = Logins(self, source)
            make(True)
            try:
                got = [(outage, proto, mech, pw, logins.attempt(proto, mech, who, pw))
                       for pw in (PW, "wrong", PW, "wrong") for proto, mech in LOGIN_WAYS]
            finally:
                make(False)
            self.assertEqual(got, [(outage, proto, mech, pw, temporary[proto])
                                   for outage, proto, mech, pw, _ in got], self.log())
            # At once the same sessions log in, and so do new ones from the same address: no
            # ban to wait out, only the moments the server's database connections take to
            # come back after a restart (each try before is again a temporary failure).
            def logs_in(ways, proto, mech):
                return harness.wait_for(
                    lambda: ways.attempt(proto, mech, who, PW) == accepted[proto],
                    interval=0.5)

            for proto, mech in LOGIN_WAYS[::2]:
                self.assertTrue(logs_in(logins, proto, mech), (outage, proto, mech))
            fresh = Logins(self, source)
            for proto, mech in LOGIN_WAYS[1::2] + (("DAV", "Basic"),):
                self.assertTrue(logs_in(fresh, proto, mech), (outage, proto, mech))
        self.assertEqual([l for l in self.node.log() if "127.0.0.7 banned" in l], [])
        self.assertTrue(self.node.wait_log(
            r"^<4>.*Temporary authentication failure\. Client IP: 127\.0\.0\.7\. "
            r"Username: keeper@"), self.log())

        # A wrong password with every database up is refused, ends the session and counts:
        # the third from one address bans it.
        refusals = []
        for _ in range(3):
            logins = Logins(self, "127.0.0.8")
            refusals.append(logins.attempt("SMTP", "PLAIN", who, "wrong"))
            self.assertRaises(smtplib.SMTPServerDisconnected, logins.smtp.noop)
        self.assertEqual(refusals, ["535 Incorrect authentication data"] * 2 +
                         ["535 Incorrect authentication data. You have banned."])

    def first_refusal(self):
        """The first reply of a session that is not a success, and at which step."""
        try:
            c = smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE)
        except smtplib.SMTPConnectError as e:
            return "greeting", e.smtp_code
        self.addCleanup(c.close)
        for step, run in (("EHLO", lambda: c.ehlo()), ("MAIL", lambda: c.mail("bob@outside.test")),
                          ("RCPT", lambda: c.rcpt(self.keeper))):
            code = run()[0]
            if code >= 300:
                return step, code
        return "RCPT", code

    def imap_greeting(self):
        """The first line a new IMAP connection is sent; after a BYE, with what follows it up
        to the close."""
        with socket.create_connection(("127.0.0.1", self.imap), timeout=harness.DEADLINE) as c:
            f = c.makefile("rb")
            line = f.readline()
            return line + f.read() if line.startswith(b"* BYE") else line

    def test_smtp_says_421_and_imap_bye_while_the_database_is_down(self):
        self.assertEqual(self.first_refusal(), ("RCPT", 250))
        self.assertTrue(self.imap_greeting().startswith(b"* OK "))
        self.pg.stop()
        try:
            # Whether the session's first reads fail at the ban check, the greeting or EHLO,
            # the client is told why it is closed (smtplib raises on a silent close); an IMAP
            # client is told before the close, whether the ban check or the session's start
            # failed.
            for _ in range(3):
                step, code = self.first_refusal()
                self.assertEqual(code, 421, step)
                self.assertEqual(self.imap_greeting(), b"* BYE [UNAVAILABLE] Service is "
                                                       b"currently unavailable. Try again later\r\n")
        finally:
            self.pg.start()
        self.assertTrue(wait_for(lambda: self._can_ehlo()), self.log())

    def _can_ehlo(self):
        try:
            with smtplib.SMTP("127.0.0.1", self.smtp, timeout=10) as c:
                return c.ehlo()[0] == 250
        except (smtplib.SMTPException, OSError):
            return False

    def test_a_store_whose_commit_fails_is_answered_no(self):
        who = self.keeper
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=harness.DEADLINE) as c:
            mid, raw = msg("store", who)
            c.sendmail("bob@outside.test", [who], raw)
        self.assertTrue(wait_for(lambda: mid in (self.message_ids(who) or [])), self.log())
        uid = dict(self.uids(who))[mid]
        m = self.login(who)
        self.assertEqual(m.select("INBOX")[0], "OK")
        # The flag rows pass every statement and fail at the commit, as a storage that goes
        # away at that moment.
        table = f'"{prefix(who)}_message_flag"'
        self.sql("mail", "create or replace function ostel_test_refuse() returns trigger "
                         "language plpgsql as $$ begin raise exception 'refused at commit'; end $$")
        self.sql("mail", f"create constraint trigger ostel_test_refuse after insert or update on "
                         f"{table} deferrable initially deferred for each row execute function "
                         "ostel_test_refuse()")
        try:
            for item in ("+FLAGS.SILENT", "+FLAGS"):
                m.response("FETCH")
                typ, data = m.uid("STORE", uid, item, "($lost)")
                self.assertEqual(typ, "NO", data)
                self.assertIn(b"[UNAVAILABLE]", data[0])
                self.assertEqual(m.response("FETCH")[1], [None], "no new flags told")
        finally:
            self.sql("mail", f"drop trigger ostel_test_refuse on {table}")
        typ, data = m.uid("FETCH", uid, "(FLAGS)")
        self.assertEqual(typ, "OK", data)
        self.assertNotIn(b"$lost", data[0])
        self.assertTrue(self.node.wait_log(r"^<3>.*STORE failed: .*refused at commit"),
                        self.log())
        typ, data = m.uid("STORE", uid, "+FLAGS", "($kept)")
        self.assertEqual(typ, "OK", data)


if __name__ == "__main__":
    unittest.main()
