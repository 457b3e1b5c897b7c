"""Two real ostelsrv nodes on one PostgreSQL server, set up as scripts/run.sh sets them up
with OSTEL_STORAGE=postgresql OSTEL_NODES=2 (scripts/first_run.py through each node's console):
one settings database, one queue and the mail domain on PostgreSQL, the second node with
listener ports of its own. Mail through both nodes at once arrives once, numbered alike on
both; a change made through one node reaches a session on the other at its next command; a
setting and a ban made on one node hold on the other; a node killed in the middle of a queue
pass leaves what it had taken to the other once its taking period is over; and a database away
for a few seconds gets temporary answers, loses nothing answered 250, and both nodes recover by
themselves. The PostgreSQL server is the test's own, so that it can be stopped and started;
the shared test server is never touched."""
import email.utils
import imaplib
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid

import harness
from test_pg_storage import utf7
from test_queue_delivery import wait_for
from test_queue_stores import PrivatePg, pg_bin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
import first_run  # noqa: E402

FIRST_RUN = first_run.__file__
MAILBOX = first_run.MAILBOX
# The message table of the mailbox user in the mail database.
MESSAGES = __import__("hashlib").sha1(MAILBOX.encode()).hexdigest() + "_message"
QUEUE_ROOT = "plugins|3|pgsqlSmtpQueue|"
RUNNERS = 16  # the most delivery runners a node keeps on a shared queue


def msg(tag, i):
    mid = f"<{tag}.{i}.{uuid.uuid4().hex}@outside.test>"
    return mid, (f"From: bob@outside.test\r\nTo: {MAILBOX}\r\nSubject: {tag} {i}\r\n"
                 f"Message-ID: {mid}\r\nDate: {email.utils.formatdate()}\r\n\r\n"
                 f"body of {tag} {i}\r\n").encode()


class IMAPFrom(imaplib.IMAP4):
    """An IMAP client connecting from a loopback address of its own."""

    def __init__(self, port, source):
        self._source = source
        super().__init__("127.0.0.1", port, timeout=harness.DEADLINE)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self._source, 0))


def start_pg_road(cls, prefix):
    """Starts cls.pg with the role the PostgreSQL road logs in as, makes its home (0700) in
    cls.tmp and the environment of first_run for that road in cls.env: (home, ports)."""
    cls.pg.start()
    cls.pg.psql(f"create role {first_run.PG_USER} superuser login")
    cls.tmp = tempfile.TemporaryDirectory(prefix=prefix)
    root = cls.tmp.name
    os.chmod(root, 0o700)
    with open(os.path.join(root, "pg.pass"), "w") as f:
        f.write("unused by trust\n")
    ports = {name: first_run.free_port_pair() for name in ("SMTP", "IMAP", "DAV", "CONSOLE", "CTL")}
    cls.env = dict(os.environ, OSTEL_STORAGE="postgresql", OSTEL_PG_PORT=str(cls.pg.port),
                   **{f"OSTEL_{k}_PORT": str(v) for k, v in ports.items()})
    return root, ports


class Node:
    """One ostelsrv with the home that first_run.py laid out for it."""

    def __init__(self, paths):
        self.paths = paths
        ini = first_run.read_ini(paths["ini"])
        self.console_port = int(ini[("web", "httpport")])
        self.ctl_port = int(ini[("web", "ctlport")])
        self.password = ini[("web", "adminpassword")]
        self.server = None

    def start(self):
        self.server = harness.Server(home=self.paths["home"], write_ini=False, debug=True)
        self.server.start()
        return self

    def wait_ports(self, *ports):
        self.server.wait_ports(self.console_port, *ports)

    def log(self):
        return "\n".join(self.server.log()[-60:]) if self.server else ""

    def close(self):
        if self.server:
            self.server.close()
            self.server = None


class TwoNodesTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pg_bin() or not shutil.which("psql"):
            raise unittest.SkipTest("no PostgreSQL server binaries")
        cls.pg = PrivatePg()
        try:
            root, ports = start_pg_road(cls, "ostel-two-")
            cls.nodes = []
            for n in (1, 2):
                paths = first_run.layout(root, n)
                for d in (os.path.dirname(paths["home"]), paths["home"], paths["data"]):
                    os.makedirs(d, mode=0o700, exist_ok=True)
                cls.first_run("ini", root, n)
                node = Node(paths).start()
                cls.nodes.append(node)
                cls.first_run("setup", root, n, node.server.proc.pid)
            off = first_run.NODE2_OFFSET
            cls.a, cls.b = cls.nodes
            cls.a.smtp, cls.a.imap = ports["SMTP"], ports["IMAP"]
            cls.b.smtp, cls.b.imap = ports["SMTP"] + off, ports["IMAP"] + off
            with open(first_run.layout(root)["netrc"]) as f:
                words = f.read().split()
            cls.mailbox_password = words[words.index("password") + 1]
            # A taken entry waits a minute for its taker (the shortest taking period), and
            # one taking may hold a whole test's entries.
            cls.settings("update settings set int_value = '{1}' "
                         "where name = 'QueueJobTtlMinutes'")
            cls.settings("insert into settings(name, int_value) values "
                         f"('{QUEUE_ROOT}MaxQueueItems', '{{1000}}') on conflict (name) do "
                         "update set int_value = excluded.int_value")
            for node in cls.nodes:
                node.wait_ports(node.smtp, node.imap)
            # The first login makes the mailbox's tables.
            m = imaplib.IMAP4("127.0.0.1", cls.a.imap, timeout=harness.DEADLINE)
            m.login(MAILBOX, cls.mailbox_password)
            m.logout()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for node in getattr(cls, "nodes", []):
            node.close()
        if getattr(cls, "tmp", None):
            cls.tmp.cleanup()
        cls.pg.close()

    @classmethod
    def first_run(cls, what, root, node, *pid):
        r = subprocess.run(["/usr/bin/python3", FIRST_RUN, what, root, str(node),
                            *map(str, pid)], env=cls.env,
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        if r.returncode != 0:
            logs = "\n".join(n.log() for n in getattr(cls, "nodes", []))
            raise AssertionError(f"first_run.py {what} {node}: {r.stdout}{r.stderr}\n{logs}")
        return r.stdout

    @classmethod
    def sql(cls, db, q):
        return subprocess.run(["psql", "-X", "-q", "-tA", "-h", "127.0.0.1", "-p",
                               str(cls.pg.port), "-U", "postgres", "-d", db, "-v",
                               "ON_ERROR_STOP=1", "-c", q],
                              check=True, capture_output=True, text=True).stdout.strip()

    @classmethod
    def settings(cls, q):
        return cls.sql(first_run.PG_DBS["settings"], q)

    def queue_ids(self):
        out = self.sql(first_run.PG_DBS["queue"], "select id from smtp_queue")
        return set(out.split())

    # --- clients -------------------------------------------------------------------------

    def login(self, node):
        m = imaplib.IMAP4("127.0.0.1", node.imap, timeout=harness.DEADLINE)
        self.addCleanup(lambda: m.shutdown() if m.state != "LOGOUT" else None)
        self.assertEqual(m.login(MAILBOX, self.mailbox_password)[0], "OK")
        return m

    def message_ids(self, node, tag):
        """UID -> Message-ID of the INBOX messages of one test, read through node."""
        m = self.login(node)
        typ, data = m.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK", data)
        out = {}
        if int(data[0]) > 0:
            typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
            self.assertEqual(typ, "OK", data)
            for item in data:
                if isinstance(item, tuple):
                    uid = re.search(rb"UID (\d+)", item[0]).group(1)
                    mid = re.search(rb"<([^>]+)>", item[1])
                    if mid and mid.group(1).startswith(tag.encode() + b"."):
                        out.setdefault(int(uid), []).append(b"<" + mid.group(1) + b">")
        m.logout()
        return out

    def delivered(self, tag, node=None):
        """Message-ID -> number of copies in the INBOX, for one test's messages."""
        counts = {}
        for mids in self.message_ids(node or self.b, tag).values():
            for mid in mids:
                counts[mid.decode()] = counts.get(mid.decode(), 0) + 1
        return counts

    def wait_delivered(self, tag, mids, timeout=harness.DEADLINE):
        """The delivered messages of one test once every one of mids is there."""
        def all_there():
            d = self.delivered(tag)
            return d if set(mids) <= set(d) else None
        return wait_for(all_there, timeout) or self.delivered(tag)

    def send(self, node, messages):
        """Sends (mid, bytes) pairs in one SMTP session; the ids answered 250."""
        ok = []
        with smtplib.SMTP("127.0.0.1", node.smtp, timeout=harness.DEADLINE) as c:
            for mid, raw in messages:
                c.sendmail("bob@outside.test", [MAILBOX], raw)
                ok.append(mid)
        return ok

    def logs(self):
        return "\n".join(f"--- node {i + 1}\n{n.log()}" for i, n in enumerate(self.nodes))

    # --- the cases -----------------------------------------------------------------------

    def test_mail_through_both_nodes_is_delivered_once_with_the_same_uids(self):
        tag = "both"
        batches = {(node, k): [msg(tag, f"{i}-{k}-{n}") for i in range(50)]
                   for n, node in enumerate(self.nodes) for k in range(2)}
        accepted, errors = [], []

        def run(node, batch):
            try:
                accepted.extend(self.send(node, batch))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=run, args=(node, batch))
                   for (node, _), batch in batches.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(harness.DEADLINE)
        self.assertEqual(errors, [])
        sent = {mid for batch in batches.values() for mid, _ in batch}
        self.assertEqual(set(accepted), sent)

        got = self.wait_delivered(tag, sent)
        self.assertEqual(set(got or {}), sent, self.logs())
        self.assertEqual({n for n in got.values()}, {1}, "a message delivered twice")
        self.assertTrue(wait_for(lambda: not self.queue_ids()))
        # Either node numbers the messages alike.
        self.assertEqual(self.message_ids(self.a, tag), self.message_ids(self.b, tag))

    def test_changes_on_one_node_reach_a_session_on_the_other_at_its_next_command(self):
        ma, mb = self.login(self.a), self.login(self.b)
        tag = "seen"
        for i in range(3):
            self.assertEqual(ma.append("INBOX", None, None, msg(tag, i)[1])[0], "OK")
        ma.select("INBOX")
        mb.select("INBOX")
        typ, data = mb.uid("SEARCH", None, "ALL")
        uids = [int(u) for u in data[0].split()]
        flagged, gone = uids[-3], uids[-2]

        folder = f"Проект {uuid.uuid4().hex[:6]}"
        self.assertEqual(ma.create(f'"{utf7(folder)}"')[0], "OK")
        typ, data = mb.list('""', "*")
        self.assertEqual(typ, "OK")
        self.assertTrue(any(utf7(folder).encode() in line for line in data), data)

        self.assertEqual(ma.uid("STORE", str(flagged), "+FLAGS", r"(\Flagged)")[0], "OK")
        typ, data = mb.uid("FETCH", str(flagged), "(FLAGS)")
        self.assertEqual(typ, "OK")
        self.assertIn(rb"\Flagged", data[0])

        self.assertEqual(ma.uid("STORE", str(gone), "+FLAGS", r"(\Deleted)")[0], "OK")
        self.assertEqual(ma.expunge()[0], "OK")
        for name in ("EXPUNGE", "EXISTS"):
            mb.response(name)  # what earlier commands reported
        typ, _ = mb.noop()
        self.assertEqual(typ, "OK")
        self.assertEqual(mb.response("EXPUNGE")[1], [str(uids.index(gone) + 1).encode()])
        self.assertEqual(mb.response("EXISTS")[1], [str(len(uids) - 1).encode()])
        typ, data = mb.uid("SEARCH", None, "ALL")
        self.assertNotIn(gone, [int(u) for u in data[0].split()])

    def test_a_setting_and_a_ban_made_on_one_node_hold_on_the_other(self):
        console = first_run.Console(self.a.console_port, self.a.password,
                                    self.a.server.proc.pid)
        console.login()
        first_run.update_settings(console, MaxFailedAuthAttempts=2)
        self.addCleanup(self.settings, "update settings set int_value = '{3}' "
                                       "where name = 'MaxFailedAuthAttempts'")
        self.a.wait_ports(self.a.smtp, self.a.imap)

        def fail_login(node, source):
            m = IMAPFrom(node.imap, source)
            with self.assertRaises(imaplib.IMAP4.error):
                m.login(MAILBOX, "wrong password")
            m.shutdown()

        def refused(node, source):
            try:
                IMAPFrom(node.imap, source).shutdown()
            except (imaplib.IMAP4.abort, OSError):
                return True
            return False

        # Two failures on B ban the address on B: B reads the limit A saved, without a
        # restart (the default would allow a third try).
        for _ in range(2):
            fail_login(self.b, "127.0.0.2")
        self.assertTrue(refused(self.b, "127.0.0.2"))
        # A ban made on A refuses the address on B, once the table's change notice of A's
        # commit has reached B (B read the list of bans for 127.0.0.2 and keeps that row
        # until the notice drops it: milliseconds, longer on a loaded machine).
        for _ in range(2):
            fail_login(self.a, "127.0.0.3")
        self.assertTrue(refused(self.a, "127.0.0.3"))
        self.assertTrue(wait_for(lambda: refused(self.b, "127.0.0.3")))
        self.assertFalse(refused(self.b, "127.0.0.4"))

    def test_a_node_killed_mid_pass_leaves_its_entries_to_the_other(self):
        tag = "kill"
        # The other node is down while the entries arrive, so that A takes every one.
        self.assertEqual(self.b.server.stop(), 0, self.b.log())
        self.addCleanup(self.restart, self.b)
        base = int(self.sql(first_run.PG_DBS["mail"], f'select count(*) from "{MESSAGES}"'))
        lock = TableLock(self)
        lock.take()
        untaken = "select count(*) from smtp_queue where last_taken = 'epoch'"
        sent = self.send(self.a, [msg(tag, i) for i in range(RUNNERS)])
        # A's runners take the entries and their deliveries wait for the lock (how many
        # transactions wait depends on how the copies of one folder were grouped).
        self.assertTrue(wait_for(lambda: lock.waiting() >= 1 and self.sql(
            first_run.PG_DBS["queue"], untaken) == "0"), self.logs() + self.sql(
            first_run.PG_DBS["mail"], "select application_name, state, wait_event_type, query "
            "from pg_stat_activity where datname = current_database()"))
        sent += self.send(self.a, [msg(tag, i) for i in range(RUNNERS, 250)])
        # The lock changes hands behind the waiting deliveries: they are stored and settled,
        # A takes all the others in one taking, and its runners wait again.
        lock.hand_over()

        def stored():
            # Reading is not held up by the lock.
            return int(self.sql(first_run.PG_DBS["mail"], f'select count(*) from "{MESSAGES}"'))

        def settled():
            # Every copy stored so far has its entry settled, and the rest wait.
            return (lock.waiting() >= 1, self.sql(first_run.PG_DBS["queue"], untaken),
                    stored() - base + len(self.queue_ids()))
        self.assertTrue(wait_for(lambda: settled() == (True, "0", len(sent))
                                 and stored() > base), f"{settled()}\n" + self.logs())
        before = stored() - base
        taken = self.queue_ids()

        self.a.server.proc.send_signal(signal.SIGKILL)
        self.a.server.wait_exit()
        # The dead node's deliveries that waited get the lock, and nobody commits them.
        lock.release()
        self.restart(self.b)
        # B leaves A's entries alone while A's taking lasts: its pass for a new message
        # delivers that one only ...
        probe = self.send(self.b, [msg(tag, "probe")])
        self.assertTrue(wait_for(lambda: probe[0] in self.delivered(tag)), self.logs())
        self.assertEqual(self.queue_ids(), taken)
        self.assertEqual(len(self.delivered(tag)), before + 1)
        # ... and delivers every one of them, once, when it is over (the next pass, which
        # a new message starts at once).
        self.sql(first_run.PG_DBS["queue"],
                 "update smtp_queue set last_taken = last_taken - interval '1 minute'")
        sent += probe + self.send(self.b, [msg(tag, "wake")])
        got = self.wait_delivered(tag, sent)
        self.assertEqual(set(got or {}), set(sent), self.logs())
        self.assertEqual(set(got.values()), {1}, "a message delivered twice")
        self.assertEqual(self.queue_ids(), set())

        # A comes back and works beside B: a message that arrives through A is delivered and
        # settled by its first taking, not left until a node takes it again once that taking
        # has lapsed (a minute on). The settling stamps the copy's mark by PostgreSQL's clock:
        # it tells when, however long the test waited for it.
        self.restart(self.a)
        since = int(self.sql(first_run.PG_DBS["queue"], "select extract(epoch from now())::int"))
        back = self.send(self.a, [msg(tag, "back")])
        self.assertIn(back[0], self.wait_delivered(tag, back), self.logs())
        self.assertTrue(wait_for(lambda: not self.queue_ids()), self.logs())
        marked = self.sql(first_run.PG_DBS["queue"], "select time from id_rcpt_map where "
                          f"strpos(id, '{back[0].strip('<>')}') > 0")
        self.assertTrue(marked, "the delivered copy has no mark")
        self.assertLess(int(marked) - since, 60, "settled after its taking lapsed\n" + self.logs())

    def test_a_database_away_for_seconds_gets_temporary_answers_and_loses_nothing(self):
        tag = "away"
        sent = self.send(self.a, [msg(tag, "first")])
        self.wait_delivered(tag, sent)
        ia, ib = self.login(self.a), self.login(self.b)
        for m in (ia, ib):
            self.assertEqual(m.select("INBOX")[0], "OK")
        sa = smtplib.SMTP("127.0.0.1", self.a.smtp, timeout=harness.DEADLINE)
        sb = smtplib.SMTP("127.0.0.1", self.b.smtp, timeout=harness.DEADLINE)
        for c in (sa, sb):
            self.addCleanup(c.close)
            c.ehlo()
            self.assertEqual(c.mail("bob@outside.test")[0], 250)
        self.assertEqual(sa.rcpt(MAILBOX)[0], 250)
        # Deliveries are under way when the server goes.
        sent += self.send(self.a, [msg(tag, f"a{i}") for i in range(30)])
        sent += self.send(self.b, [msg(tag, f"b{i}") for i in range(30)])
        self.pg.stop()
        try:
            replies = {"DATA on A": sa.docmd("DATA")[0], "RCPT on B": sb.rcpt(MAILBOX)[0]}
            self.assertTrue(all(400 <= code < 500 for code in replies.values()), replies)
            for name, m in (("A", ia), ("B", ib)):
                for cmd in (lambda: m.uid("FETCH", "1:*", "(FLAGS)"),
                            lambda: m.uid("SEARCH", None, "ALL"), lambda: m.list('""', "*"),
                            lambda: m.status("INBOX", "(MESSAGES)")):
                    typ, data = cmd()
                    self.assertEqual((name, typ), (name, "NO"), data)
                    self.assertIn(b"[UNAVAILABLE]", data[0])
            for node in self.nodes:
                self.assertIsNone(node.server.proc.poll(), self.logs())
        finally:
            self.pg.start()

        # Both nodes serve again by themselves: new mail is taken and every message
        # answered 250 arrives.
        def sent_through_both():
            try:
                return [mid for node in self.nodes
                        for mid in self.send(node, [msg(tag, f"after-{node.smtp}")])]
            except (smtplib.SMTPException, OSError):
                return None
        after = wait_for(sent_through_both)
        self.assertTrue(after, self.logs())
        for node in self.nodes:
            self.assertTrue(wait_for(lambda: self.can_login(node)), self.logs())
        # The sessions that were open all along read again.
        for m in (ia, ib):
            typ, data = m.uid("SEARCH", None, "ALL")
            self.assertEqual(typ, "OK", data)
            self.assertTrue(data[0])
        # A try that failed while the server was away waits for its retry and for the
        # taking period; the test moves those entries' clock on rather than wait.
        self.sql(first_run.PG_DBS["queue"],
                 "update smtp_queue set last_taken = last_taken - interval '1 minute', "
                 "last_try_time = last_try_time - 3600")
        got = self.wait_delivered(tag, sent + after)
        self.assertEqual(set(got), set(sent + after), self.logs())

    def test_each_node_dumps_its_own_ports(self):
        import yaml
        off = first_run.NODE2_OFFSET
        for node, tls in ((self.a, (465, 993)), (self.b, (465 + off, 993 + off))):
            # A node restarted by an earlier test may open its control service last.
            node.wait_ports(node.ctl_port)
            r = subprocess.run([harness.OSTELCTL, "dump"],
                               env=dict(os.environ, HOME=node.paths["home"]),
                               capture_output=True, text=True, timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            g = yaml.safe_load(r.stdout)["General"]
            self.assertEqual((g["SMTPListenPort"], g["IMAPListenPort"], g["SMTPSListenPort"],
                              g["IMAPSListenPort"]), (node.smtp, node.imap, *tls))
        # With TLS on, the second node's DAV over HTTPS is its own too.
        ini = first_run.read_ini(self.b.paths["ini"])
        self.assertEqual(ini[("ports", "davporthttps")], str(8809 + off))

    def can_login(self, node):
        try:
            m = imaplib.IMAP4("127.0.0.1", node.imap, timeout=harness.DEADLINE)
            m.login(MAILBOX, self.mailbox_password)
            m.logout()
            return True
        except (imaplib.IMAP4.error, OSError):
            return False

    def restart(self, node):
        if node.server and node.server.proc.poll() is None:
            return
        node.close()
        node.start().wait_ports(node.smtp, node.imap)


class SecondNodeIniTest(harness.TestCase):
    """A second node's INI file gives it every listener port of its own, from the environment
    until the node is set up; one written before it held the TLS ones gets those it lacks,
    once, and stays the owner's alone."""

    def test_tls_ports_of_its_own(self):
        root = tempfile.mkdtemp(prefix="ostel-node2-ini-")
        self.addCleanup(shutil.rmtree, root, True)
        paths = first_run.layout(root, 2)
        os.makedirs(paths["home"], mode=0o700)
        off = first_run.NODE2_OFFSET
        tls = {("ports", k.lower()): str(p + off) for k, p in first_run.TLS_PORTS}

        def ini(smtp="2600"):
            r = subprocess.run(["/usr/bin/python3", FIRST_RUN, "ini", root, "2"],
                               env=dict(os.environ, OSTEL_SMTP_PORT=smtp),
                               capture_output=True, text=True, timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(paths["ini"]) as f:
                return r.stdout, f.read()

        _, text = ini()
        values = first_run.read_ini(paths["ini"])
        self.assertEqual(values[("ports", "smtplistenport")], "2610")
        self.assertEqual({k: values.get(k) for k in tls}, tls)
        self.assertEqual(text.count("[Ports]"), 1)
        self.assertEqual(ini(), ("", text))  # a file that has them stays as it is
        # Until the node has chosen its settings database, a run takes the ports of the
        # environment again and keeps the rest of the file.
        out, renewed = ini("2800")
        self.assertIn("SMTPListenPort = 2810 in", out)
        self.assertEqual(renewed, text.replace("SMTPListenPort = 2610", "SMTPListenPort = 2810"))

        # The file of an earlier run of a node that was set up: the plain ports only, one of
        # them changed by hand.
        harness.write_sqlite_cfg(paths["data"], paths["settings"])
        older = text[:text.index("[Ports]")] + "[Ports]\nSMTPListenPort = 2700\n" \
            "IMAPListenPort = 1153\nDAVPortHTTP = 8818\nIMAPSListenPort = 1999\n"
        os.remove(paths["ini"])
        first_run.write_private(paths["ini"], older)
        out, text = ini()
        self.assertIn("SMTPSListenPort = 475, DAVPortHTTPS = 8819 added to [Ports]", out)
        self.assertEqual(text, older + "\n[Ports]\nSMTPSListenPort = 475\nDAVPortHTTPS = 8819\n")
        self.assertEqual(ini("2800"), ("", text))
        self.assertEqual(os.stat(paths["ini"]).st_mode & 0o777, 0o600)


class TableLock:
    """An exclusive lock on the mailbox user's message table, held by psql sessions of the
    test: deliveries wait for it, reading does not."""

    APP = "two-nodes-lock"

    def __init__(self, test):
        self.test = test
        self.sessions = []
        test.addCleanup(self.release)

    def _session(self):
        env = dict(os.environ, PGAPPNAME=self.APP)
        p = subprocess.Popen(["psql", "-X", "-q", "-h", "127.0.0.1", "-p", str(self.test.pg.port),
                              "-U", "postgres", "-d", first_run.PG_DBS["mail"]],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=env)
        p.stdin.write(f'begin;\nlock table "{MESSAGES}" in exclusive mode;\n')
        p.stdin.flush()
        self.sessions.append(p)
        return p

    def take(self):
        self._session()
        self.test.assertTrue(wait_for(lambda: self._held() == 1))

    def hand_over(self):
        """A second session asks for the lock behind the waiting deliveries; the first then
        lets it go."""
        self._session()
        self.test.assertTrue(wait_for(lambda: self.waiting(self.APP) == 1))
        self._end(self.sessions.pop(0))

    def release(self):
        while self.sessions:
            self._end(self.sessions.pop(0))

    @staticmethod
    def _end(p):
        p.stdin.write("commit;\n")
        p.stdin.close()
        p.wait(harness.DEADLINE)

    def _held(self):
        return int(self.test.sql(first_run.PG_DBS["mail"], (
            "select count(*) from pg_locks l join pg_stat_activity a on a.pid = l.pid "
            f"where a.application_name = '{self.APP}' and l.mode = 'ExclusiveLock' "
            "and l.granted and l.locktype = 'relation'")))

    def waiting(self, app=None):
        """Sessions that wait for a lock in the mail database (the nodes', or app's)."""
        who = f"= '{app}'" if app else f"<> '{self.APP}'"
        return int(self.test.sql(first_run.PG_DBS["mail"], (
            "select count(*) from pg_stat_activity where datname = current_database() and "
            f"wait_event_type = 'Lock' and application_name {who}")))


if __name__ == "__main__":
    unittest.main()
