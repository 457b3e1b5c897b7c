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
import tempfile
import time
import unittest

import harness
from test_quickstart import ROOT, Project, printed_password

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


def alive(pid):
    """Whether process pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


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


@unittest.skipIf(os.path.exists("/etc/ostel.conf"), "/etc/ostel.conf would be read instead")
@unittest.skipUnless(harness.can_use_netns(), "needs root, unshare, nsenter and ip")
class RunScriptTest(unittest.TestCase):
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
        self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        self.assertIn("System exit", self.p.server_log())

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
        for dirpath, dirs, files in os.walk(self.p.path("var")):
            for name, mode in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files]:
                path = os.path.join(dirpath, name)
                self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)
        self.assertEqual(stat.S_IMODE(os.stat(self.p.path("var")).st_mode), 0o700)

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
        self.assertEqual(self.p.server_log().count("System exit"), 2, self.p.server_log())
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
        self.assertEqual(self.p.server_log().count("System exit"), 2, self.p.server_log())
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

    @unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/pg_ctl"),
                         "needs PostgreSQL 15")
    def test_a_lost_or_damaged_port_file_is_made_again(self):
        # A set-up cluster on a port other than the default, then var/pg/port as a var/ made
        # before the file was kept has it, as a crash can leave it, or as a run that took the
        # default for it wrote it: the run serves on the port the settings name, and keeps it.
        port = harness.free_port()
        self.p.env.update(OSTEL_STORAGE="postgresql", OSTEL_PG_PORT=str(port))
        self.p.run(wrapper=NETNS)
        self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        kept = self.p.path("var", "pg", "port")
        cases = [
            # what var/pg/port holds (None: no file), OSTEL_PG_PORT of the run
            (None, None),
            ("", None),
            ("5x4\n", None),
            ("5440\n", None),
            ("5440\n", str(port)),
        ]
        for text, asked in cases:
            with self.subTest(text=text, asked=asked):
                os.remove(kept)
                if text is not None:
                    fd = os.open(kept, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    with os.fdopen(fd, "w") as f:
                        f.write(text)
                self.p.env.pop("OSTEL_PG_PORT", None)
                if asked:
                    self.p.env["OSTEL_PG_PORT"] = asked
                out = self.p.run(wrapper=NETNS)
                self.assertIn(f"ostelsrv: PostgreSQL listens on 127.0.0.1:{port} ", out)
                with open(kept) as f:
                    self.assertEqual(f.read(), f"{port}\n")
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
                self.assertEqual(self.p.interrupt(), 0, self.p.server_log())
        # Another port is refused, naming the one the settings name and where.
        self.p.env["OSTEL_PG_PORT"] = "5440"
        rc, out = self.p.run_to_end(wrapper=NETNS)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn(f"the PostgreSQL cluster in {self.p.path('var', 'pg')} listens on port "
                      f"{port} when it runs: the server's settings name that port "
                      f"({self.p.path('var', 'data', 'cfg.gob')}); run without OSTEL_PG_PORT "
                      f"(or with OSTEL_PG_PORT={port})", self.p.server_log())
        self.assert_private()


class RoadCheckTest(unittest.TestCase):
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
class TakenPostgreSQLPortTest(unittest.TestCase):
    """A cluster that cannot listen because another program holds its port: the script says
    which port and where the cluster's log is, and stops."""

    def test_the_port_and_the_log_are_named(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        p = Project()
        self.addCleanup(p.close)
        p.env.update(OSTEL_STORAGE="postgresql", OSTEL_PG_PORT=str(port))
        rc, out = p.run_to_end()
        self.assertEqual(rc, 1, p.server_log())
        log = p.path("var", "pg", "server.log")
        self.assertIn(f"ostelsrv: PostgreSQL cannot listen on 127.0.0.1:{port}: port {port} of "
                      f"127.0.0.1 is taken by another program (its log is {log}); run again "
                      "with the environment variable OSTEL_PG_PORT set to a free port",
                      p.server_log())
        # Nothing was kept of the port it could not use.
        self.assertFalse(os.path.exists(p.path("var", "pg", "port")))

    def test_an_earlier_failure_is_not_blamed(self):
        # A start that failed on a taken port, then one that fails on a bad setting: the log
        # holds both starts, and only the second one's lines tell why it failed.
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
        self.assertIn("is taken by another program", p.server_log())
        holder.close()
        with open(p.path("var", "pg", "data", "postgresql.conf"), "a") as f:
            f.write("shared_buffers = plenty\n")
        before = os.path.getsize(p.log)
        rc, out = p.run_to_end()
        self.assertEqual((rc, out), (1, ""))
        with open(p.log) as f:
            f.seek(before)
            said = f.read()
        log = p.path("var", "pg", "server.log")
        self.assertNotIn("taken by another program", said)
        self.assertIn(f"ostelsrv: PostgreSQL did not start: configuration file "
                      f"\"{p.path('var', 'pg', 'data', 'postgresql.conf')}\" contains errors "
                      f"(its log is {log})", said)
        self.assertFalse(os.path.exists(p.path("var", "pg", "port")))


# Holds the lock of the var/run.lock given until it is ended.
LOCK_HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


class RunLockTest(unittest.TestCase):
    """The lock on var/run.lock, held by the script and its servers alone: the servers end
    with their script however it ends, and a refused run names the process that holds the
    lock."""

    def test_a_killed_run_stops_its_server(self):
        # The script ends by SIGKILL while its server serves: the server shuts down cleanly
        # and the next run starts, whether it is started after the server ended or at once.
        for wait_for_the_end in (True, False):
            with self.subTest(wait_for_the_end=wait_for_the_end):
                p = Project()
                self.addCleanup(p.close)
                p.run()
                server = p.server_pid()
                os.kill(p.proc.pid, signal.SIGKILL)
                p.proc.wait(harness.DEADLINE)
                p.proc.stdout.close()
                if wait_for_the_end:
                    self.assertTrue(harness.wait_for(lambda: not alive(server)),
                                    p.server_log())
                p.run()
                self.assertFalse(alive(server))
                self.assertEqual(p.server_log().count("System exit"), 1, p.server_log())
                self.assertEqual(p.interrupt(), 0, p.server_log())

    def test_programs_started_on_the_way_do_not_hold_the_folder(self):
        # A program that the install starts (as a package's maintainer script starts its
        # service) or the build starts, still running after the run: the next run starts.
        for where in (("scripts", "install-deps.sh"), ("stubs", "ninja")):
            with self.subTest(where=where[-1]):
                p = Project()
                self.addCleanup(p.close)
                pids = p.path("started")
                with open(p.path(*where), "w") as f:
                    f.write(f"#!/bin/sh\n[ -e {pids} ] && exit 0\n"
                            f"setsid sleep 3600 </dev/null >/dev/null 2>&1 &\necho $! >{pids}\n")
                self.addCleanup(self.end_started, pids)
                p.run()
                self.assertEqual(p.interrupt(), 0, p.server_log())
                with open(pids) as f:
                    self.assertTrue(alive(int(f.read())))
                p.run()
                self.assertEqual(p.interrupt(), 0, p.server_log())

    @staticmethod
    def end_started(pids):
        try:
            with open(pids) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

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


class BuildFailureTest(unittest.TestCase):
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
class SystemIniTest(unittest.TestCase):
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


# Stand-ins for the package tools: dpkg-query finds every package but $MISSING; apt-get notes
# each call and what the policy guard answers while it runs, then succeeds, fails, or is
# interrupted as by a Ctrl-C (SIGINT to its process group); debconf-set-selections notes
# its input.
STAND_INS = {
    "dpkg-query": """#!/bin/sh
for a; do p=$a; done
[ "$p" = "$MISSING" ] && exit 1
printf 'install ok installed'
""",
    "apt-get": """#!/bin/sh
echo "apt-get $1" >>"$NOTES"
[ "$1" = update ] && exit 0
/usr/sbin/policy-rc.d ssh.service restart
echo "guard answered $?" >>"$NOTES"
case $APT_DOES in
  fail) exit 100 ;;
  interrupt) kill -INT 0; sleep 5; exit 130 ;;
esac
""",
    "debconf-set-selections": """#!/bin/sh
echo "debconf: $(cat)" >>"$NOTES"
""",
}


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class InstallDepsTest(unittest.TestCase):
    """install-deps.sh keeps services from starting only while its own apt-get runs, and
    leaves /usr/sbin/policy-rc.d as it found it; with every package in place (as the tests
    need them) it has nothing to do as root, and a user who may not use sudo runs it with
    success."""

    MACHINE_GUARD = b"#!/bin/sh\n# the machine's own\nexit 101\n"
    CASES = [
        # guard before, what apt-get does, the missing package: status, guard after
        (None, "succeed", "postfix", 0),
        (None, "fail", "swaks", 100),
        (None, "interrupt", "swaks", 130),
        (MACHINE_GUARD, "succeed", "postfix", 0),
        (MACHINE_GUARD, "fail", "swaks", 100),
    ]

    def test_the_policy_guard_holds_only_while_apt_get_runs(self):
        for guard, apt, missing, status in self.CASES:
            with self.subTest(guard=bool(guard), apt=apt), \
                    tempfile.TemporaryDirectory(prefix="ostel-deps-") as tmp:
                stubs = os.path.join(tmp, "stubs")
                os.makedirs(stubs)
                for name, text in STAND_INS.items():
                    with open(os.path.join(stubs, name), "w") as f:
                        f.write(text)
                    os.chmod(os.path.join(stubs, name), 0o755)
                for d in ("upper", "work"):
                    os.makedirs(os.path.join(tmp, d))
                notes, after = os.path.join(tmp, "notes"), os.path.join(tmp, "after")
                machine = os.path.join(tmp, "machine-guard")
                # The guard as the machine has it (or none) on a copy-on-write /usr/sbin in a
                # mount namespace of the test's own; the script runs in a session of its own,
                # as under a terminal, and what the guard is afterwards is copied out.
                if guard:
                    with open(machine, "wb") as f:
                        f.write(guard)
                    os.chmod(machine, 0o750)
                    place = f"cp -p {machine} /usr/sbin/policy-rc.d"
                else:
                    place = "rm -f /usr/sbin/policy-rc.d"
                env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], NOTES=notes,
                           APT_DOES=apt, MISSING=missing)
                script = os.path.join(ROOT, "scripts", "install-deps.sh")
                r = subprocess.run(
                    ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     f"mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={tmp}/upper,"
                     f"workdir={tmp}/work /usr/sbin && {place} && "
                     f"{{ setsid -w bash {script} all; rc=$?; }}; "
                     f"cp -p /usr/sbin/policy-rc.d {after} 2>/dev/null; exit $rc"],
                    env=env, capture_output=True, text=True, timeout=harness.DEADLINE)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if guard:
                    with open(after, "rb") as f:
                        self.assertEqual(f.read(), guard)
                    self.assertEqual(stat.S_IMODE(os.stat(after).st_mode), 0o750)
                else:
                    self.assertFalse(os.path.exists(after))
                with open(notes) as f:
                    noted = f.read()
                # Services were kept from starting while apt-get installed.
                self.assertIn("apt-get install\nguard answered 101\n", noted)
                self.assertEqual("debconf: postfix postfix/main_mailer_type select No "
                                 "configuration" in noted, missing == "postfix", noted)
                # Said before anything ran as root.
                self.assertIn(f"install-deps.sh: missing packages: {missing}\n", r.stderr)
                self.assertRegex(r.stderr, rf"running: apt-get update && apt-get install .* "
                                           rf"{missing}\n")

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
