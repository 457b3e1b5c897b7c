"""scripts/run.sh as a new user runs it, on its default ports: the first run sets the server up
through its console and prints a random administrator password that logs in, the mailbox
user's password and the ports; the README's swaks and curl commands then work as written, and
so do its CalDAV lines (on the Maildir road curl shows why the calendar refuses) and its
backup, restore and new-UIDVALIDITY steps; Ctrl-C stops the server cleanly; a later run reuses
everything and prints no password. The server is the real one, in a network namespace of its
own since the script uses the default ports; installing and building are stubs (see
test_quickstart.Project)."""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from test_quickstart import ROOT, Project, printed_password

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import first_run  # noqa: E402

LOGIN_PROBE = """
import http.client, sys, urllib.parse
c = http.client.HTTPConnection("127.0.0.1", 8888, timeout=DEADLINE)
c.request("POST", "/login", body=urllib.parse.urlencode(
    {"username": "admin", "password": sys.argv[1], "rurl": "/"}),
    headers={"Content-Type": "application/x-www-form-urlencoded",
             "Origin": "http://127.0.0.1:8888"})
r = c.getresponse()
print(r.status, r.getheader("Set-Cookie") or "")
""".replace("DEADLINE", str(harness.DEADLINE))

NETNS = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')

# The INBOX as the mailbox user's IMAP client sees it: its UIDVALIDITY and each message's UID
# and flags (after adding the flags of argv[2], when given).
INBOX_STATE = """
import imaplib, sys
words = open("var/mailbox.netrc").read().split()
m = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]), timeout=DEADLINE)
m.login(words[words.index("login") + 1], words[words.index("password") + 1])
m.select("INBOX")
validity = m.response("UIDVALIDITY")[1][0].decode()
if sys.argv[2:]:
    m.uid("STORE", "1:*", "+FLAGS", "(" + sys.argv[2] + ")")
typ, data = m.uid("FETCH", "1:*", "(FLAGS)")
print(validity, sorted(d.decode() for d in data if d))
m.logout()
""".replace("DEADLINE", str(harness.DEADLINE))


def readme_line(containing):
    """The line of the README's command blocks that holds containing."""
    with open(os.path.join(os.path.dirname(harness.__file__), "..", "README.md")) as f:
        blocks = re.findall(r"```sh\n(.*?)```", f.read(), re.S)
    return next(l for b in blocks for l in b.splitlines() if containing in l)


def readme_block(containing):
    """The README's command block that holds containing."""
    with open(os.path.join(os.path.dirname(harness.__file__), "..", "README.md")) as f:
        blocks = re.findall(r"```sh\n(.*?)```", f.read(), re.S)
    return next(b for b in blocks if containing in b)


def readme_commands(section="## Run", run="bash scripts/run.sh"):
    """The lines of the README's first code block after the run command of a section."""
    with open(os.path.join(os.path.dirname(harness.__file__), "..", "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"```sh\n(.*?)```", text[text.index(section):], re.S)
    assert blocks[0].strip() == run, blocks
    return blocks[1].strip().splitlines()


def assert_private(test, p):
    """Everything under the project's var/ is the owner's alone."""
    for dirpath, dirs, files in os.walk(p.path("var")):
        for name, mode in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files]:
            path = os.path.join(dirpath, name)
            test.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)
    test.assertEqual(stat.S_IMODE(os.stat(p.path("var")).st_mode), 0o700)


class SetUpOnceTest(harness.TestCase):
    """Tests of later runs, which share one project that a first run set up (on free ports,
    with ENV): each test starts with its servers stopped and leaves them so."""

    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.p = Project()
        cls.addClassCleanup(cls.p.close)
        cls.p.env.update(cls.ENV)
        cls.p.run()
        rc = cls.p.interrupt()
        if rc != 0:
            raise AssertionError(f"the first run ended with status {rc}")
        cls.env = dict(cls.p.env)

    def setUp(self):
        self.p.env = dict(self.env)


@unittest.skipIf(os.path.exists("/etc/ostel.conf"), "/etc/ostel.conf would be read instead")
@unittest.skipUnless(harness.can_use_netns(), "needs root, unshare, nsenter and ip")
class RunScriptTest(harness.TestCase):
    def setUp(self):
        self.p = Project(ports=False)
        self.addCleanup(self.p.close)

    def inside(self, *cmd, timeout=harness.DEADLINE):
        """cmd in the server's network namespace, in the project directory."""
        return subprocess.run(["nsenter", "-t", str(self.p.proc.pid), "-n", *cmd],
                              cwd=self.p.dir, capture_output=True, text=True, timeout=timeout)

    def login(self, password):
        r = self.inside("/usr/bin/python3", "-c", LOGIN_PROBE, password)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def stop(self):
        before = self.exits()
        self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        self.assertTrue(harness.wait_for(lambda: self.exits() > before), self.p.server_log())

    def exits(self):
        """How many times the servers' whole log says "System exit"."""
        return self.p.said().count("System exit")

    def assert_exits(self, n):
        """The servers' log says "System exit" n times: the last lines of a server that has
        ended may reach the log after its script has."""
        self.assertTrue(harness.wait_for(lambda: self.exits() >= n), self.p.server_log())
        self.assertEqual(self.exits(), n, self.p.server_log())

    def send_and_read(self, block):
        """The README's block pasted as it stands: swaks sends, the next line waits until the
        queue has delivered (the first delivery makes the mailbox), and curl reads."""
        r = self.inside("sh", "-c", "\n".join(block), timeout=2 * harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.p.server_log())
        self.assertIn("X-Mailer: swaks", r.stdout)

    def second_run_refused(self):
        """Another run on the same var/, in the first one's network, while the first serves:
        refused at once, naming the first one's pid (its shell is the wrapper's process)."""
        rc, out = self.p.run_to_end(wrapper=("nsenter", "-t", str(self.p.proc.pid), "-n"))
        self.assertEqual((rc, out), (1, ""), self.p.server_log())
        self.assertIn(f"ostelsrv: {self.p.path('var')} is in use by another run of "
                      f"scripts/run.sh (pid {self.p.proc.pid})", self.p.server_log())

    def inbox(self, port, flags=None):
        """(UIDVALIDITY, UIDs with flags) of the INBOX, read over IMAP."""
        r = self.inside("/usr/bin/python3", "-c", INBOX_STATE, str(port),
                        *([flags] if flags else []))
        self.assertEqual(r.returncode, 0, r.stderr)
        validity, messages = r.stdout.split(" ", 1)
        return validity, messages

    def assert_private(self):
        assert_private(self, self.p)

    def test_first_and_later_runs(self):
        out = self.p.run(wrapper=NETNS)
        ini = self.p.path("var", "home", "ostel.conf")
        m = re.search(r"log in as admin with the password (\S+) \(adminPassword in (\S+)\)", out)
        self.assertIsNotNone(m, out)
        password = m.group(1)
        self.assertEqual(m.group(2), ini)
        self.assertGreaterEqual(len(password), 16)
        self.assertIn("http://127.0.0.1:8888/", out)
        self.assertIn("SMTP on 127.0.0.1:2525, IMAP on 127.0.0.1:1143, "
                      "DAV on http://127.0.0.1:8808/", out)
        mailbox_password = printed_password(out)
        self.assertGreaterEqual(len(mailbox_password or ""), 12, out)
        with open(ini) as f:
            self.assertIn(f"adminPassword = {password}\n", f.read())
        self.assertTrue(self.login(password).startswith("303 ostelCtlSession="))
        self.assertNotIn("ostelCtlSession=", self.login(password + "x"))

        block = readme_commands()
        curl = block[-1]
        self.second_run_refused()
        self.send_and_read(block)
        # The README's ostelctl line dumps the running server's settings.
        r = self.inside("sh", "-c", readme_line("ostelctl dump"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("\n    SMTPListenPort: 2525\n", r.stdout)
        # The README's CalDAV line on this road: curl shows why the calendar refuses.
        put, _ = readme_commands("### Calendars over CalDAV",
                                 "OSTEL_STORAGE=postgresql bash scripts/run.sh")
        r = self.inside("sh", "-c", put)
        self.assertEqual(r.returncode, 22, r.stdout + r.stderr)
        self.assertIn("403 Forbidden: the mail storage of example.test keeps no calendars",
                      r.stdout)
        before = self.inbox(1143, r"\Flagged $Label1")
        self.assertIn(r"\Flagged", before[1])
        self.assertIn("$Label1", before[1])
        self.stop()
        self.assert_private()
        # The README's step after a restore: new UIDVALIDITYs, the same messages and flags.
        r = subprocess.run(["sh", "-c", readme_block("ostel_info.sqlite3")], cwd=self.p.dir,
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_private()

        out2 = self.p.run(wrapper=NETNS)
        self.assertNotIn(password, out2)
        self.assertNotIn(mailbox_password, out2)
        self.assertIn(f"log in as admin with the adminPassword in {ini}", out2)
        self.assertIn("its password is in " + self.p.path("var", "mailbox.netrc"), out2)
        self.assertTrue(self.login(password).startswith("303 ostelCtlSession="))
        r = self.inside("sh", "-c", curl)
        self.assertEqual(r.returncode, 0, r.stderr)
        after = self.inbox(1143)
        self.assertNotEqual(after[0], before[0])
        self.assertEqual(after[1], before[1])
        # A closed terminal hangs the whole process group up: the script stops the server,
        # which shuts down cleanly, and ends.
        server = self.p.server_pid()
        self.assertEqual(self.p.interrupt(sig=signal.SIGHUP), 0, self.p.server_log())
        self.assert_exits(2)
        self.assertFalse(os.path.exists(f"/proc/{server}"))

        # The other road on the same var/ is refused before anything runs.
        self.p.env["OSTEL_STORAGE"] = "postgresql"
        rc, out = self.p.run_to_end()
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("holds the maildir road", self.p.server_log())

    def test_postgresql_road_with_a_second_node(self):
        # The first run chooses the cluster's port; later runs keep it without being told.
        self.p.env.update(OSTEL_STORAGE="postgresql", OSTEL_NODES="2", OSTEL_PG_PORT="23440")
        out = self.p.run(wrapper=NETNS, timeout=harness.DEADLINE)
        self.assertIn("ostelsrv: SMTP on 127.0.0.1:2525, IMAP on 127.0.0.1:1143, "
                      "DAV on http://127.0.0.1:8808/", out)
        self.assertIn("ostelsrv node 2: SMTP on 127.0.0.1:2535, IMAP on 127.0.0.1:1153, "
                      "DAV on http://127.0.0.1:8818/", out)
        self.assertIn("ostelsrv node 2: the console listens on http://127.0.0.1:8898/", out)
        self.assertIn("ostelsrv: PostgreSQL listens on 127.0.0.1:23440", out)
        with open(self.p.path("var", "pg.pass")) as f:
            self.assertNotIn(f.read().strip(), out + self.p.server_log())
        nodes = []
        for home in (("var",), ("var", "node2")):
            with open(self.p.path(*home, "data", "cfg.gob")) as f:
                nodes.append(json.load(f))
        self.assertNotEqual(nodes[0]["NodeID"], nodes[1]["NodeID"])
        self.assertEqual([n["SettingsDB"]["PluginName"] for n in nodes], ["pgsqlSettingsDB"] * 2)

        # Sent through the first node, read through the second.
        block = readme_commands("### Two nodes on PostgreSQL",
                                "OSTEL_STORAGE=postgresql OSTEL_NODES=2 bash scripts/run.sh")
        curl = block[-1]
        self.assertIn(":1153/", curl)
        # A second run leaves the first one's servers and cluster as they are.
        self.second_run_refused()
        self.send_and_read(block)

        # The README's CalDAV lines store an event in the user's calendar and read it back.
        put, get = readme_commands("### Calendars over CalDAV",
                                   "OSTEL_STORAGE=postgresql bash scripts/run.sh")
        r = self.inside("sh", "-c", put)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.p.server_log())
        r = self.inside("sh", "-c", get)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SUMMARY:Hello\n", r.stdout)  # text mode reads CRLF as LF

        # Ctrl-C stops both nodes, then PostgreSQL.
        self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        self.assert_exits(2)
        self.assertFalse(os.path.exists(self.p.path("var", "pg", "data", "postmaster.pid")))
        self.assert_private()

        # Another port than the cluster's is refused before anything starts.
        self.p.env["OSTEL_PG_PORT"] = "5440"
        rc, out = self.p.run_to_end(wrapper=NETNS)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn(f"the PostgreSQL cluster in {self.p.path('var', 'pg')} listens on port "
                      "23440", self.p.server_log())
        self.assertFalse(os.path.exists(self.p.path("var", "pg", "data", "postmaster.pid")))

        del self.p.env["OSTEL_PG_PORT"]
        out2 = self.p.run(wrapper=NETNS, timeout=harness.DEADLINE)
        self.assertIn("ostelsrv: PostgreSQL listens on 127.0.0.1:23440", out2)
        self.assertNotIn("with the password", out2)
        r = self.inside("sh", "-c", curl)
        self.assertEqual(r.returncode, 0, r.stderr)

        # The README's backup, restore and new-UIDVALIDITY lines, while the nodes run: the
        # dumps are the owner's alone, nothing asks for a password, and the restored folders
        # keep their messages under new UIDVALIDITYs.
        before = self.inbox(1153)
        for line in (readme_line("pg_dump "), readme_line("pg_restore "),
                     readme_block("attname = 'uidvalidity'")):
            r = subprocess.run(["nsenter", "-t", str(self.p.proc.pid), "-n", "sh", "-c", line],
                               cwd=self.p.dir, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=harness.DEADLINE)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for db in ("ostel_settings", "ostel_queue", "ostel_mail"):
            self.assertEqual(stat.S_IMODE(os.stat(self.p.path(f"{db}.dump")).st_mode), 0o600)
        self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        self.p.run(wrapper=NETNS, timeout=harness.DEADLINE)
        after = self.inbox(1153)
        self.assertNotEqual(after[0], before[0])
        self.assertEqual(after[1], before[1])
        r = self.inside("sh", "-c", get)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.stop()

class RoadCheckTest(harness.TestCase):
    """A var/ that holds one road refuses a run that asks for the other, with one line that
    says how to start over, before anything is installed, built or started."""

    CASES = [
        # what var/ holds: (settings database plugin of var/data/cfg.gob, a cluster dir),
        # the storage asked for, the road named as held
        (("sqliteSettingsDB", False), {"OSTEL_STORAGE": "postgresql", "OSTEL_NODES": "2"},
         "maildir"),
        (("pgsqlSettingsDB", True), {}, "postgresql"),
        ((None, True), {"OSTEL_STORAGE": "maildir"}, "postgresql"),
    ]

    def test_refused(self):
        for (plugin, cluster), env, held in self.CASES:
            with self.subTest(plugin=plugin, env=env):
                p = Project()
                self.addCleanup(p.close)
                var = p.path("var")
                os.makedirs(os.path.join(var, "data"), mode=0o700)
                if plugin:
                    with open(os.path.join(var, "data", "cfg.gob"), "w") as f:
                        json.dump({"NodeID": "n1", "SettingsDB": {"PluginName": plugin,
                                                                  "Params": {}}}, f)
                if cluster:
                    os.makedirs(os.path.join(var, "pg"), mode=0o700)
                # The lock file every run leaves.
                os.close(os.open(os.path.join(var, "run.lock"), os.O_CREAT | os.O_WRONLY, 0o600))
                before = sorted(os.walk(var))
                p.env.update(env)
                rc, out = p.run_to_end()
                self.assertEqual((rc, out), (1, ""))
                log = p.server_log().strip().splitlines()
                self.assertEqual(len(log), 1, log)
                self.assertIn(f"holds the {held} road", log[0])
                self.assertIn(f"mv {var} {var}.old", log[0])
                self.assertEqual(sorted(os.walk(var)), before)


@unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/pg_ctl"), "needs PostgreSQL 15")
class TakenPostgreSQLPortTest(harness.TestCase):
    """A cluster that cannot listen because another program holds its port: the script says
    which port and where the cluster's log is, and stops."""

    def run_on_a_taken_port(self):
        """A first run of the PostgreSQL road on a port the test holds, which must fail:
        the holding socket, the port and the project."""
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        p = Project()
        self.addCleanup(p.close)
        p.env.update(OSTEL_STORAGE="postgresql", OSTEL_PG_PORT=str(port))
        rc, _ = p.run_to_end()
        self.assertEqual(rc, 1, p.server_log())
        return holder, port, p

    def test_the_port_and_the_log_are_named_and_not_blamed_later(self):
        holder, port, p = self.run_on_a_taken_port()
        log = p.path("var", "pg", "server.log")
        self.assertIn(f"ostelsrv: PostgreSQL cannot listen on 127.0.0.1:{port}: port {port} of "
                      f"127.0.0.1 is taken by another program (its log is {log}); run again "
                      "with the environment variable OSTEL_PG_PORT set to a free port",
                      p.server_log())
        # Nothing was kept of the port it could not use.
        self.assertFalse(os.path.exists(p.path("var", "pg", "port")))

        # Then a start that fails on a bad setting: the log holds both starts, and only the
        # second one's lines tell why it failed.
        holder.close()
        with open(p.path("var", "pg", "data", "postgresql.conf"), "a") as f:
            f.write("shared_buffers = plenty\n")
        before = p.log_size()
        rc, out = p.run_to_end()
        self.assertEqual((rc, out), (1, ""))
        said = p.said(before)
        log = p.path("var", "pg", "server.log")
        self.assertNotIn("taken by another program", said)
        self.assertIn(f"ostelsrv: PostgreSQL did not start: configuration file "
                      f"\"{p.path('var', 'pg', 'data', 'postgresql.conf')}\" contains errors "
                      f"(its log is {log})", said)
        self.assertFalse(os.path.exists(p.path("var", "pg", "port")))


# Notes each catchable stop signal it gets in the file given, and goes on.
SIGNAL_NOTER = """
import signal, sys, time
notes = open(sys.argv[1], "a")
def note(sig, _):
    notes.write(f"{sig}\\n")
    notes.flush()
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1,
            signal.SIGUSR2):
    signal.signal(sig, note)
print("ready", flush=True)
while True:
    time.sleep(3600)
"""


@unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/pg_ctl"), "needs PostgreSQL 15")
class LaterRunTest(SetUpOnceTest):
    """Later runs (of the PostgreSQL road, whose cluster outlives a killed script) after what
    an unclean end leaves. The lock on var/run.lock is held by the script and its servers
    alone (not by programs the install or the build started): the servers end with their
    script however it ends, and the next run starts; the cluster that still runs on the data
    folder is taken over. var/pg/port lost or damaged:
    made again. var/pg/data/postmaster.pid that names a process which is not the cluster (its
    pid taken again after a crash or a reboot): that process gets no signal, and the run
    starts the cluster and serves."""

    @classmethod
    def setUpClass(cls):
        cls.port = harness.free_port()
        cls.ENV = {"OSTEL_STORAGE": "postgresql", "OSTEL_PG_PORT": str(cls.port)}
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.pid_file = self.p.path("var", "pg", "data", "postmaster.pid")

    def cluster(self):
        """The pid of the postgres process working in the data folder that postmaster.pid
        names, else None."""
        try:
            with open(self.pid_file) as f:
                pid = int(f.readline())
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            cwd = os.stat(f"/proc/{pid}/cwd")
        except (OSError, ValueError):
            return None
        data = os.stat(os.path.dirname(self.pid_file))
        return pid if comm == "postgres" and (cwd.st_dev, cwd.st_ino) == (
            data.st_dev, data.st_ino) else None

    def serves(self, out):
        self.assertIn(f"ostelsrv: PostgreSQL listens on 127.0.0.1:{self.port} ", out)
        self.assertTrue(harness.wait_port(self.port), self.p.server_log())
        self.assertIsNotNone(self.cluster(), self.p.server_log())

    def test_killed_runs_and_programs_started_on_the_way_leave_the_folder_to_the_next(self):
        # Programs that the install starts (as a package's maintainer script starts its
        # service) and the build starts, still running after the run. The script ends by
        # SIGKILL while its server serves: the server shuts down cleanly, the cluster runs on,
        # and the next run starts and takes the cluster over, whether it is started after the
        # server ended or at once. After a run that ended cleanly, the next starts too.
        p, started = self.p, {}
        for where in (("scripts", "install-deps.sh"), ("stubs", "ninja")):
            pids = started[where[-1]] = p.path("started-" + where[-1])
            with open(p.path(*where), "w") as f:
                f.write(f"#!/bin/sh\n[ -e {pids} ] && exit 0\n"
                        f"setsid sleep 3600 </dev/null >/dev/null 2>&1 &\necho $! >{pids}\n")
            self.addCleanup(end_started, pids)
            self.addCleanup(p.stub, *where)
        p.run()
        for wait_for_the_end in (True, False):
            with self.subTest(wait_for_the_end=wait_for_the_end):
                server, cluster = p.server_pid(), self.cluster()
                self.assertIsNotNone(cluster)
                killed_at = p.log_size()
                os.kill(p.proc.pid, signal.SIGKILL)
                p.proc.wait(harness.DEADLINE)
                p.proc.stdout.close()
                if wait_for_the_end:
                    self.assertTrue(harness.wait_for(lambda: not first_run.running(server)),
                                    p.server_log())
                self.serves(p.run())
                self.assertFalse(first_run.running(server))
                self.assertEqual(self.cluster(), cluster)
                self.assertTrue(harness.wait_for(
                    lambda: p.said(killed_at).count("System exit") == 1), p.server_log())
                self.assertNotIn("postmaster.pid names", p.said(killed_at))
        self.assertEqual(p.interrupt(), 0, p.server_log())
        self.assertFalse(first_run.running(cluster))
        for name, pids in started.items():
            with open(pids) as f:
                self.assertTrue(first_run.running(int(f.read())), name)
        p.run()
        self.assertEqual(p.interrupt(), 0, p.server_log())

    def test_what_an_unclean_end_leaves_in_the_cluster_folder(self):
        # var/pg/port as a var/ made before the file was kept has it, as a crash can leave
        # it, or as a run that took the default for it wrote it: the run serves on the port
        # the settings name (the set-up's, not the default), and keeps it. postmaster.pid as
        # a cluster that ended uncleanly leaves it, naming a process that has the pid now: a
        # process of the same user that ignores the stop signals, in a session of its own, or
        # a postgres process that has ended and that nobody has reaped yet (as where the first
        # process of a container reaps nothing). The file says its server started before
        # this boot, or in it on another port.
        port, kept = self.port, self.p.path("var", "pg", "port")
        with open("/proc/stat") as f:
            boot = int(re.search(r"^btime (\d+)$", f.read(), re.M).group(1))
        before_boot = (boot - 86400, port)
        this_boot = (int(time.time()) - 5, harness.free_port())
        cases = [
            # what var/pg/port holds (None: no file), OSTEL_PG_PORT of the run, what
            # postmaster.pid names (None: no file): the process, the server's start, its port
            (None, None, ("stranger",) + before_boot),
            ("", None, ("stranger",) + this_boot),
            ("5x4\n", None, ("ended postgres",) + this_boot),
            ("5440\n", None, None),
            ("5440\n", str(port), None),
        ]
        for text, asked, left in cases:
            with self.subTest(text=text, asked=asked, left=left):
                os.remove(kept)
                if text is not None:
                    fd = os.open(kept, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    with os.fdopen(fd, "w") as f:
                        f.write(text)
                self.p.env.pop("OSTEL_PG_PORT", None)
                if asked:
                    self.p.env["OSTEL_PG_PORT"] = asked
                stranger = left and self.leave_postmaster_pid(*left)
                before = self.p.log_size()
                out = self.p.run()
                self.serves(out)
                with open(kept) as f:
                    self.assertEqual(f.read(), f"{port}\n")
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
                self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
                self.assertTrue(harness.wait_for(lambda: self.cluster() is None))
                said = self.p.said(before)
                self.assertNotIn("left running", said)
                if stranger:
                    stranger, notes = stranger
                    name = "python3" if notes else "postgres"
                    self.assertIn(f"ostelsrv: {self.pid_file} names {name} (pid "
                                  f"{stranger.pid}), which is not this cluster's PostgreSQL "
                                  "server", said)
                if stranger and notes:
                    self.assertIsNone(stranger.poll())
                    self.assertFalse(os.path.exists(notes) and os.path.getsize(notes), notes)
        # Another port is refused, naming the one the settings name and where.
        self.p.env["OSTEL_PG_PORT"] = "5440"
        rc, out = self.p.run_to_end()
        self.assertEqual((rc, out), (1, ""))
        self.assertIn(f"the PostgreSQL cluster in {self.p.path('var', 'pg')} listens on port "
                      f"{port} when it runs: the server's settings name that port "
                      f"({self.p.path('var', 'data', 'cfg.gob')}); run without OSTEL_PG_PORT "
                      f"(or with OSTEL_PG_PORT={port})", self.p.server_log())
        assert_private(self, self.p)

    def leave_postmaster_pid(self, kind, started, port):
        """postmaster.pid naming a new process, as a cluster that ended uncleanly leaves it:
        one that notes the signals it gets ("stranger"), or one named postgres that has ended
        and is not reaped ("ended postgres"); the process and the file of its notes (None)."""
        if kind == "stranger":
            notes = self.p.path(f"signals-{port}")
            stranger = subprocess.Popen(["/usr/bin/python3", "-c", SIGNAL_NOTER, notes],
                                        stdout=subprocess.PIPE, text=True,
                                        start_new_session=True)
            self.addCleanup(stranger.wait, harness.DEADLINE)
            self.addCleanup(stranger.kill)
            self.addCleanup(stranger.stdout.close)
            self.assertEqual(stranger.stdout.readline(), "ready\n")
        else:
            notes, link = None, self.p.path("postgres")
            os.symlink("/bin/true", link)
            self.addCleanup(os.remove, link)
            stranger = subprocess.Popen([link])
            self.addCleanup(stranger.wait, harness.DEADLINE)
            self.assertTrue(harness.wait_for(lambda: not first_run.running(stranger.pid)))
        fd = os.open(self.pid_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{stranger.pid}\n{os.path.dirname(self.pid_file)}\n{started}\n{port}\n\n"
                    f"127.0.0.1\n  {port}001    262144\nready   \n")
        return stranger, notes


def end_started(pids):
    """Ends the program whose pid the file pids holds, if the file was written."""
    try:
        with open(pids) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# Holds the lock of the var/run.lock given until it is ended.
LOCK_HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


class RunLockTest(harness.TestCase):
    """A refused run names the process that holds the lock on var/run.lock."""

    def test_a_refusal_names_the_live_holder(self):
        # var/run.lock names a run that has ended; another process holds the lock.
        p = Project()
        self.addCleanup(p.close)
        var = p.path("var")
        os.makedirs(var, mode=0o700)
        ended = subprocess.Popen(["true"])
        ended.wait()
        lock = os.path.join(var, "run.lock")
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{ended.pid}\n")
        holder = subprocess.Popen(["/usr/bin/python3", "-c", LOCK_HOLDER, lock],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, harness.DEADLINE)
        self.addCleanup(holder.kill)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        rc, out = p.run_to_end()
        self.assertEqual((rc, out), (1, ""))
        self.assertIn(f"ostelsrv: {var} is in use: its lock ({lock}) is held by python3 (pid "
                      f"{holder.pid}); stop it (kill {holder.pid}) and run again",
                      p.server_log())
        self.assertFalse(os.path.exists(p.path("var", "home")))


class ConsoleRestartTest(harness.TestCase):
    """The set-up's wait after a save that restarts the server, whose console answers either
    on a connection that the ending pass closes later or with Connection: close, the pass
    already ending and its console closed: either way the wait ends once the next pass's
    console listens. The console is a stand-in in this process, which the set-up takes for
    the server's."""

    def serve_one_save(self, close):
        lsock = socket.create_server(("127.0.0.1", 0))
        port = lsock.getsockname()[1]
        self.addCleanup(lsock.close)

        def a_pass_that_restarts():
            conn, _ = lsock.accept()
            with conn, conn.makefile("rb") as f:
                head = []
                while (line := f.readline()) not in (b"\r\n", b""):
                    head.append(line)
                length = next(int(l.split(b":")[1]) for l in head
                              if l.lower().startswith(b"content-length:"))
                f.read(length)
                if close:
                    lsock.close()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" +
                             (b"Connection: close\r\n" if close else b"") + b"\r\nsaved")
                time.sleep(0.3)
                lsock.close()
            # The next pass opens the console again.
            time.sleep(0.3)
            self.addCleanup(socket.create_server(("127.0.0.1", port)).close)

        t = threading.Thread(target=a_pass_that_restarts, daemon=True)
        t.start()
        self.addCleanup(t.join, harness.DEADLINE)
        return port

    def test_either_answer_is_waited_past(self):
        for close in (False, True):
            with self.subTest(close=close):
                console = first_run.Console(self.serve_one_save(close), "pw", os.getpid())
                self.assertEqual(console.save({"action": "update_settings"}), "saved")
                console.wait_restart(timeout=harness.DEADLINE)
                self.assertTrue(console.listening())


class BuildFailureTest(harness.TestCase):
    """A build that fails stops the script before anything runs, and it says so and where the
    build's whole output is kept."""

    def test_a_failed_build_says_where_its_output_is(self):
        p = Project()
        self.addCleanup(p.close)
        error = "lookup.cpp:88:12: error: 'journal' has not been declared"
        with open(p.path("stubs", "ninja"), "w") as f:
            f.write(f"#!/bin/sh\necho \"{error}\" >&2\nexit 1\n")
        rc, out = p.run_to_end()
        self.assertEqual(rc, 1)
        log = p.path("build-run", "build.log")
        self.assertIn(f"the build failed; its output is in {log}", p.server_log())
        with open(log) as f:
            self.assertIn(error, f.read())
        self.assertIn(error, out)
        self.assertFalse(os.path.exists(p.path("var", "home")))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
class SystemIniTest(harness.TestCase):
    """/etc/ostel.conf, which the server would read instead of var/home/ostel.conf, stops the
    script before it installs or builds anything. The file exists only in a mount namespace
    of the script's own, over a copy-on-write /etc."""

    def test_refused_before_install_and_build(self):
        p = Project()
        self.addCleanup(p.close)
        ran = p.path("ran")
        for name, where in (("install-deps.sh", "scripts"), ("ninja", "stubs")):
            with open(p.path(where, name), "w") as f:
                f.write(f"#!/bin/sh\necho {name} >>{ran}\n")
        upper, work = p.path("etc-upper"), p.path("etc-work")
        os.makedirs(upper)
        os.makedirs(work)
        rc, out = p.run_to_end(wrapper=(
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc"
            ' && : >/etc/ostel.conf && exec "$0" "$@"'))
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("/etc/ostel.conf exists and is read instead of", p.server_log())
        self.assertFalse(os.path.exists(ran))
        self.assertFalse(os.path.exists(p.path("var")))


# Stand-ins for the package tools: dpkg-query finds every package asked for but $MISSING;
# apt-get notes each call and what the policy guard answers while it runs, then succeeds, fails, is
# interrupted as by a Ctrl-C (SIGINT to its process group), kills the shell that runs it (as
# the OOM killer would; noting that shell's pid and start time first), puts a package's guard
# ($PACKAGE_GUARD) in place by a rename or by removing the name and writing it anew, or holds
# on for $HOLD tenths of a second or until the file $RELEASE is there, asking the guard all
# along (and once more after it saw $RELEASE) and noting any other answer;
# debconf-set-selections notes its input.
STAND_INS = {
    "dpkg-query": """#!/bin/sh
rc=0
for p; do
  case $p in
    -*) ;;
    "$MISSING") echo "dpkg-query: no packages found matching $p" >&2; rc=1 ;;
    *) echo "$p install ok installed" ;;
  esac
done
exit $rc
""",
    "apt-get": """#!/bin/sh
echo "apt-get $1" >>"$NOTES"
[ "$1" = update ] && exit 0
/usr/sbin/policy-rc.d ssh.service restart
echo "guard answered $?" >>"$NOTES"
case $APT_DOES in
  fail) exit 100 ;;
  interrupt) kill -INT 0; exit 130 ;;  # its own group: it ends at the kill
  kill)
    echo "writer $PPID $(cut -d' ' -f22 /proc/$PPID/stat)" >>"$NOTES"
    kill -KILL $PPID ;;
  replace)
    cp -p "$PACKAGE_GUARD" /usr/sbin/policy-rc.d.new
    mv -f /usr/sbin/policy-rc.d.new /usr/sbin/policy-rc.d ;;
  rewrite)
    rm -f /usr/sbin/policy-rc.d
    cp -p "$PACKAGE_GUARD" /usr/sbin/policy-rc.d ;;
  hold)
    i=0
    while [ $i -lt "$HOLD" ]; do
      i=$((i + 1))
      ! [ -e "${RELEASE:-/nonexistent}" ] || i=$HOLD
      /usr/sbin/policy-rc.d ssh.service restart
      a=$?
      [ $a = 101 ] || echo "guard answered $a later" >>"$NOTES"
      [ $i -ge "$HOLD" ] || sleep 0.1
    done ;;
esac
""",
    "debconf-set-selections": """#!/bin/sh
echo "debconf: $(cat)" >>"$NOTES"
""",
}


def start_time(pid):
    """What /proc gives as process pid's start time (clock ticks since boot)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class InstallDepsTest(harness.TestCase):
    """install-deps.sh keeps services from starting only while its own apt-get runs, and
    leaves /usr/sbin/policy-rc.d as it found it; a guard left by a run of its own that was
    killed is taken for its own, a guard or link of anyone else is left as it is, and two runs
    at once each install with the guard; with every package in place (as the tests need them)
    it has nothing to do as root but take out what a killed run left, and a user who may not
    use sudo runs it with success."""

    MACHINE_GUARD = b"#!/bin/sh\n# the machine's own\nexit 101\n"
    MACHINE = "the machine's guard"
    PACKAGE_GUARD = b"#!/bin/sh\n# a package's own\nexit 101\n"
    # What /usr/sbin/policy-rc.d is before the run. A guard of a killed run is left by an
    # earlier run whose shell apt-get killed; in the guard's line that names its writer, the
    # writer's pid, start time and boot may then be changed, to name the test's own process
    # in another boot, the test's pid (as if taken again) with the killed shell's start
    # time, or the test's own process, alive.
    KILLED = "a guard of a killed run"
    OTHER_BOOT = "a guard of a run of another boot"
    PID_REUSED = "a guard of a killed run whose pid was taken again"
    LIVE = "a guard of a run still alive"
    # The script's earlier form named no writer, and left its guard only when killed.
    EARLIER_FORM = "a guard of the script's earlier form"
    EARLIER_GUARD = b"#!/bin/sh\n# written by install-deps.sh while it installs\nexit 101\n"
    LINK_FILE = "a link to the machine's guard"
    LINK_NODE = "a link to a device node"
    DANGLING = "a dangling link"
    CASES = [
        # before, what apt-get does, the missing package: status, what the guard answered,
        # what /usr/sbin/policy-rc.d is after ("none", "as before", "package's")
        (None, "succeed", "postfix", 0, 101, "none"),
        (None, "fail", "swaks", 100, 101, "none"),
        (None, "interrupt", "swaks", 130, 101, "none"),
        (MACHINE, "succeed", "postfix", 0, 101, "as before"),
        (MACHINE, "fail", "swaks", 100, 101, "as before"),
        (KILLED, "succeed", "postfix", 0, 101, "none"),
        (OTHER_BOOT, "succeed", "swaks", 0, 101, "none"),
        (PID_REUSED, "succeed", "swaks", 0, 101, "none"),
        (LIVE, "succeed", "swaks", 0, 101, "as before"),
        (EARLIER_FORM, "succeed", "swaks", 0, 101, "none"),
        (None, "replace", "swaks", 0, 101, "package's"),
        (None, "rewrite", "swaks", 0, 101, "package's"),
        (KILLED, "replace", "swaks", 0, 101, "package's"),
        (LINK_FILE, "succeed", "swaks", 0, 101, "as before"),
        (LINK_NODE, "succeed", "swaks", 0, 126, "as before"),
        (DANGLING, "succeed", "swaks", 0, 127, "as before"),
    ]

    def make_tmp(self):
        """A temporary directory of the case's own, removed when the test ends, with the
        stand-ins and a package's guard in it."""
        self.tmp = tempfile.mkdtemp(prefix="ostel-deps-")
        self.addCleanup(shutil.rmtree, self.tmp)
        stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(stubs)
        for name, text in STAND_INS.items():
            with open(os.path.join(stubs, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(stubs, name), 0o755)
        for d in ("upper", "work", "dev"):
            os.makedirs(os.path.join(self.tmp, d))
        self.package_guard = os.path.join(self.tmp, "package-guard")
        with open(self.package_guard, "wb") as f:
            f.write(self.PACKAGE_GUARD)
        os.chmod(self.package_guard, 0o750)
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"],
                        PACKAGE_GUARD=self.package_guard)

    def in_namespace(self, commands, env):
        """Runs the shell commands on a copy-on-write /usr/sbin (its changes kept in the
        temporary directory, also from one call to the next) and a /run of their own, in a
        mount namespace of the test's own: the machine's /usr/sbin/policy-rc.d never
        changes."""
        tmp = self.tmp
        return subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f"mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={tmp}/upper,"
             f"workdir={tmp}/work /usr/sbin && mount -t tmpfs tmpfs /run && {commands}"],
            env=dict(self.env, **env), capture_output=True, text=True,
            timeout=harness.DEADLINE)

    def assert_nothing_else_left(self):
        # The script leaves no file of its own in /usr/sbin besides the guard.
        self.assertLessEqual(set(os.listdir(os.path.join(self.tmp, "upper"))),
                             {"policy-rc.d"})

    # The guard that the first run killed left, its writer's pid and start time: that writer
    # stays gone, so the one run serves every case.
    killed_run = None

    def leave_killed_runs_guard(self, writer):
        """A run whose shell apt-get kills leaves its guard; returns the guard's text, its
        line naming the writer made to name `writer` ("killed": as it was; "other boot",
        "pid reused", "alive")."""
        left = os.path.join(self.tmp, "upper", "policy-rc.d")
        if InstallDepsTest.killed_run is None:
            notes = os.path.join(self.tmp, "killed-notes")
            r = self.in_namespace(f"rm -f /usr/sbin/policy-rc.d && setsid -w bash "
                                  f"{ROOT}/scripts/install-deps.sh all",
                                  dict(NOTES=notes, APT_DOES="kill", MISSING="swaks"))
            self.assertEqual(r.returncode, 128 + signal.SIGKILL, r.stdout + r.stderr)
            with open(left) as f:
                text = f.read()
            self.assertIn("exit 101", text)
            self.assertEqual(stat.S_IMODE(os.lstat(left).st_mode), 0o755)
            with open(notes) as f:
                pid, start = re.search(r"^writer (\d+) (\d+)$", f.read(), re.M).groups()
            InstallDepsTest.killed_run = text, pid, start
        text, pid, start = InstallDepsTest.killed_run
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        other_boot = "-".join(os.urandom(n).hex() for n in (4, 2, 2, 2, 6))
        me = str(os.getpid())
        for old, new in {"killed": {},
                         "other boot": {pid: me, start: start_time(me), boot: other_boot},
                         "pid reused": {pid: me},
                         "alive": {pid: me, start: start_time(me)}}[writer].items():
            text, n = re.subn(rf"(?<![\w-]){re.escape(old)}(?![\w-])", new, text)
            self.assertEqual(n, 1, text)
        with open(left, "w") as f:
            f.write(text)
        os.chmod(left, 0o755)
        return text.encode()

    def test_the_policy_guard_holds_only_while_apt_get_runs(self):
        for before, apt, missing, status, answered, after_is in self.CASES:
            with self.subTest(before=before, apt=apt):
                self.make_tmp()
                self.check_one_run(before, apt, missing, status, answered, after_is)

    def check_one_run(self, before, apt, missing, status, answered, after_is):
        tmp, guard = self.tmp, "/usr/sbin/policy-rc.d"
        notes, after = os.path.join(tmp, "notes"), os.path.join(tmp, "after")
        machine, node = os.path.join(tmp, "machine-guard"), os.path.join(tmp, "dev", "null")
        with open(machine, "wb") as f:
            f.write(self.MACHINE_GUARD)
        os.chmod(machine, 0o750)
        earlier = os.path.join(tmp, "earlier-guard")
        with open(earlier, "wb") as f:
            f.write(self.EARLIER_GUARD)
        os.chmod(earlier, 0o755)
        # The guard as the machine has it (or none); the script runs in a session of its
        # own, as under a terminal, and what the guard is afterwards is copied out (a link as
        # a link), with what a device node's type, mode and numbers are.
        place = {None: f"rm -f {guard}",
                 self.MACHINE: f"cp -p {machine} {guard}",
                 self.EARLIER_FORM: f"cp -p {earlier} {guard}",
                 self.LINK_FILE: f"rm -f {guard} && ln -s {machine} {guard}",
                 self.LINK_NODE: f"mount -t tmpfs tmpfs {tmp}/dev && "
                                 f"mknod -m 666 {node} c 1 3 && "
                                 f"rm -f {guard} && ln -s {node} {guard}",
                 self.DANGLING: f"rm -f {guard} && ln -s {tmp}/nowhere {guard}"}
        killed = {self.KILLED: "killed", self.OTHER_BOOT: "other boot",
                  self.PID_REUSED: "pid reused", self.LIVE: "alive"}
        placed = self.MACHINE_GUARD if before == self.MACHINE else None
        if before in killed:
            placed = self.leave_killed_runs_guard(killed[before])
        r = self.in_namespace(
            f"{place.get(before, ':')} && {{ setsid -w bash {ROOT}/scripts/install-deps.sh "
            f"all; rc=$?; }}; cp -P -p {guard} {after} 2>/dev/null; "
            f"stat -c '%F %a %t:%T' {node} >{tmp}/node 2>/dev/null; exit $rc",
            dict(NOTES=notes, APT_DOES=apt, MISSING=missing))
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        self.assertEqual(os.path.lexists(after), after_is != "none")
        if before in (self.LINK_FILE, self.LINK_NODE, self.DANGLING):
            # The link, and what it points to, as they were: not written through, no mode.
            self.assertEqual(os.readlink(after), {self.LINK_FILE: machine,
                                                  self.LINK_NODE: node,
                                                  self.DANGLING: f"{tmp}/nowhere"}[before])
            with open(machine, "rb") as f:
                self.assertEqual(f.read(), self.MACHINE_GUARD)
            self.assertEqual(stat.S_IMODE(os.stat(machine).st_mode), 0o750)
            self.assertFalse(os.path.lexists(f"{tmp}/nowhere"))
            if before == self.LINK_NODE:
                with open(f"{tmp}/node") as f:
                    self.assertEqual(f.read(), "character special file 666 1:3\n")
        elif after_is != "none":
            want, mode = {"as before": (placed, 0o755 if before in killed else 0o750),
                          "package's": (self.PACKAGE_GUARD, 0o750)}[after_is]
            self.assertFalse(os.path.islink(after))
            with open(after, "rb") as f:
                self.assertEqual(f.read(), want)
            self.assertEqual(stat.S_IMODE(os.stat(after).st_mode), mode)
        self.assert_nothing_else_left()
        with open(notes) as f:
            noted = f.read()
        # Services were kept from starting while apt-get installed.
        self.assertIn(f"apt-get install\nguard answered {answered}\n", noted)
        self.assertEqual("debconf: postfix postfix/main_mailer_type select No "
                         "configuration" in noted, missing == "postfix", noted)
        # Said before anything ran as root.
        self.assertIn(f"install-deps.sh: missing packages: {missing}\n", r.stderr)
        self.assertRegex(r.stderr, rf"running: apt-get update && apt-get install .* "
                                   rf"{missing}\n")

    def test_two_runs_at_once_each_install_with_the_guard(self):
        # The second starts while the first's apt-get runs, which holds on until the second's
        # apt-get installs too or the second says that it waits for the first; the second's
        # apt-get holds on until the first has ended. Each apt-get finds the guard answering
        # 101 all along, and the guard goes when both have ended.
        self.make_tmp()
        tmp, guard = self.tmp, "/usr/sbin/policy-rc.d"
        script = os.path.join(ROOT, "scripts", "install-deps.sh")
        tries = int(harness.DEADLINE / 0.1)

        def until(*lines_in_files):
            found = " || ".join(f"grep -qs '{line}' {tmp}/{file}"
                                for line, file in lines_in_files)
            return (f"i=0; until {found}; do "
                    f"i=$((i + 1)); [ $i -lt {tries} ] || break; sleep 0.1; done")

        r = self.in_namespace(
            f"rm -f {guard} && "
            f"{{ NOTES={tmp}/notes1 HOLD={tries} RELEASE={tmp}/release1 "
            f"setsid -w bash {script} all 2>{tmp}/err1 & }}; p1=$!; "
            f"{until(('apt-get install', 'notes1'))}; "
            f"{{ NOTES={tmp}/notes2 HOLD={tries} RELEASE={tmp}/release2 "
            f"setsid -w bash {script} all 2>{tmp}/err2 & }}; p2=$!; "
            f"{until(('apt-get install', 'notes2'), ('waiting for another', 'err2'))}; "
            f"touch {tmp}/release1; wait $p1; rc1=$?; touch {tmp}/release2; "
            f"wait $p2; echo $rc1 $? >{tmp}/statuses; "
            f"cp -P -p {guard} {tmp}/after 2>/dev/null; exit 0",
            dict(APT_DOES="hold", MISSING="swaks"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(tmp, "statuses")) as f:
            self.assertEqual(f.read(), "0 0\n")
        for run in ("1", "2"):
            with open(os.path.join(tmp, "notes" + run)) as f:
                noted = f.read()
            with open(os.path.join(tmp, "err" + run)) as f:
                err = f.read()
            self.assertIn("apt-get install\nguard answered 101\n", noted)
            self.assertEqual(re.findall(r"guard answered (\d+)", noted), ["101"], err)
        self.assertFalse(os.path.lexists(os.path.join(tmp, "after")))
        self.assert_nothing_else_left()

    # What a killed run left, then a run with nothing missing: the guard (of a run killed or
    # alive, or none), the files beside it (a copy of that guard, as one renamed aside to be
    # taken out; an empty one of root's alone, as mktemp makes it), who runs the script:
    # whether it says what a killed run left, whether that is taken out. A user who may not
    # use sudo is told what stays, and the run succeeds.
    LEFT_CASES = [
        ("killed", ("copy", "empty"), "root", True, True),
        ("alive", ("copy",), "root", False, False),
        ("killed", ("copy", "empty"), "nobody", True, False),
        (None, ("empty",), "nobody", True, False),
    ]

    def test_nothing_missing_takes_out_what_a_killed_run_left(self):
        for writer, beside, user, said, taken_out in self.LEFT_CASES:
            with self.subTest(writer=writer, beside=beside, user=user):
                self.make_tmp()
                self.check_left(writer, beside, user, said, taken_out)

    def check_left(self, writer, beside, user, said, taken_out):
        tmp, upper, notes = self.tmp, os.path.join(self.tmp, "upper"), f"{self.tmp}/notes"
        placed = {}
        if writer:
            placed["policy-rc.d"] = self.leave_killed_runs_guard(writer), 0o755
        for kind in beside:
            name, (text, mode) = {
                "copy": (".install-deps-guard.q7RtK2xZ", placed.get("policy-rc.d")),
                "empty": (".install-deps-guard.Mb40fPwe", (b"", 0o600))}[kind]
            with open(os.path.join(upper, name), "wb") as f:
                f.write(text)
            os.chmod(os.path.join(upper, name), mode)
            placed[name] = text, mode
        # A sudo that always refuses, ahead of any real one; nobody runs it and the stand-ins
        # from the temporary directory.
        os.chmod(tmp, 0o755)
        os.makedirs(f"{tmp}/bin")
        with open(f"{tmp}/bin/sudo", "w") as f:
            f.write("#!/bin/sh\necho \"sudo: refused\" >&2\nexit 1\n")
        os.chmod(f"{tmp}/bin/sudo", 0o755)
        as_user = {"root": "", "nobody": "setpriv --reuid=nobody --regid=nogroup --clear-groups "}
        r = self.in_namespace(
            f"cd / && {{ {as_user[user]}bash -s all <{ROOT}/scripts/install-deps.sh; rc=$?; }}; "
            f"ls -A /usr/sbin >{tmp}/usr-sbin; ls -A /run >{tmp}/run; exit $rc",
            dict(NOTES=notes, MISSING="", PATH=f"{tmp}/bin:{self.env['PATH']}"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(notes), "apt-get or debconf-set-selections ran")
        with open(f"{tmp}/usr-sbin") as f:
            now = set(f.read().split())
        for name, (text, mode) in placed.items():
            self.assertEqual(name in now, not taken_out, name)
            if not taken_out:
                with open(os.path.join(upper, name), "rb") as f:
                    self.assertEqual(f.read(), text, name)
                self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(upper, name)).st_mode),
                                 mode, name)
        why = re.findall(r"^.*left by a run of install-deps\.sh that was killed.*$", r.stderr,
                         re.M)
        if not said:
            # Nothing to do as root: nothing said, not even the lock made.
            self.assertEqual(r.stderr, "")
            with open(f"{tmp}/run") as f:
                self.assertEqual(f.read(), "")
            return
        self.assertEqual(len(why), 1, r.stderr)
        for name in placed:
            self.assertIn(f"/usr/sbin/{name}", why[0])
        if taken_out:
            self.assertEqual(r.stderr, why[0] + "\n")
        if user == "nobody":
            # Said before sudo asked; what stays is named after the refusal.
            said_at, refused_at = r.stderr.index(why[0]), r.stderr.index("sudo: refused")
            self.assertLess(said_at, refused_at)
            stays = re.findall(r"^.*stay.*$", r.stderr[refused_at:], re.M)
            self.assertEqual(len(stays), 1, r.stderr)
            for name in placed:
                self.assertIn(f"/usr/sbin/{name}", stays[0])

    def test_nothing_missing_needs_no_sudo(self):
        with tempfile.TemporaryDirectory(prefix="ostel-deps-") as bin_dir:
            os.chmod(bin_dir, 0o755)
            # A sudo that always refuses, ahead of any real one.
            sudo = os.path.join(bin_dir, "sudo")
            with open(sudo, "w") as f:
                f.write("#!/bin/sh\necho \"sudo $*: refused\" >&2\nexit 1\n")
            os.chmod(sudo, 0o755)
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
            with open(os.path.join(ROOT, "scripts", "install-deps.sh")) as script:
                r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                    "--clear-groups", "bash", "-s", "all"], stdin=script,
                                   cwd="/", env=env, capture_output=True, text=True,
                                   timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("sudo", r.stderr)


if __name__ == "__main__":
    unittest.main()
