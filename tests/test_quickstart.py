"""The quickstart road on a throwaway copy of the project: scripts/run.sh sets the real
ostelsrv up through its console on free ports, swaks and smtplib hand messages (one of 10 MB,
one with 8-bit header fields, one with lines that begin with a dot) to SMTP, the queue puts
them into the Maildir, and imaplib and mbsync read back exactly the bytes sent behind the
trace fields of the local delivery. The SIGKILL durability test of the queue runs on the same
set-up, each restart being a later run of the script. Installing and building are stubs."""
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
import time
import unittest

import harness
import test_queue_delivery

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAILBOX = "alice@example.test"
READY = "Ctrl-C stops the server"
# What local delivery writes in front of a message: the three delivery fields and the
# Received field of the intake, with its continuation lines.
TRACE = re.compile(rb"Return-Path: <[^>\r\n]*>\r\nEnvelope-to: [^\r\n]+\r\n"
                   rb"Delivery-date: [^\r\n]+\r\nReceived: [^\r\n]+\r\n(?:[ \t][^\r\n]*\r\n)*\Z")


# The stop signals at their defaults, as a terminal's shell starts a command, whatever the test
# runner has (nohup ignores SIGHUP, a background job SIGINT): bash cannot trap a signal that
# was ignored when it started. env resets them after the fork, where Python code could
# deadlock a child of a process that has other threads.
RUN_SH = ("env", "--default-signal=HUP,INT,TERM", "bash", "scripts/run.sh")


class Project:
    """A copy of the scripts in a temporary directory, with stub install and build
    steps and the ostelsrv under test where the build would put it. run() starts
    scripts/run.sh in a process group of its own, as a terminal would, and waits until it
    says how to reach the server."""

    def __init__(self, ports=True):
        self._tmp = tempfile.TemporaryDirectory(prefix="ostel-quick-")
        self.dir = self._tmp.name
        scripts = os.path.join(self.dir, "scripts")
        stubs = os.path.join(self.dir, "stubs")
        os.makedirs(scripts)
        os.makedirs(stubs)
        for name in ("run.sh", "first_run.py", "configure-programs.sh"):
            shutil.copy(os.path.join(ROOT, "scripts", name), scripts)
        for where in (("scripts", "install-deps.sh"), ("stubs", "cmake"), ("stubs", "ninja")):
            self.stub(*where)
        # The scripts' python3 is the tests' own (Debian's), not a version manager's shim
        # that may come first on the PATH and start each of them a good deal slower.
        os.symlink(sys.executable, os.path.join(stubs, "python3"))
        for name, built in (("ostelsrv", harness.OSTELSRV), ("ostelctl", harness.OSTELCTL)):
            binary = os.path.join(self.dir, "build-run", "src", "cmd", name, name)
            os.makedirs(os.path.dirname(binary))
            os.symlink(os.path.abspath(built), binary)
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"])
        self.ports = {}
        if ports:
            self.ports = {name: harness.free_port() for name in
                          ("SMTP", "IMAP", "DAV", "CONSOLE", "CTL")}
            self.env.update({f"OSTEL_{k}_PORT": str(v) for k, v in self.ports.items()})
        self.log = os.path.join(self.dir, "server.log")
        self.proc = None
        self.runs = 0
        self.closed_at = None
        self._final_log = None
        harness.watch(self)

    def run(self, wrapper=(), timeout=harness.DEADLINE):
        self.runs += 1
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([*wrapper, *RUN_SH], cwd=self.dir, env=self.env,
                                         stdout=subprocess.PIPE, stderr=log, text=True,
                                         start_new_session=True)
        # A script that never gets ready is ended, so the read below ends too.
        timer = threading.Timer(timeout, self.proc.kill)
        timer.start()
        lines = []
        try:
            while not lines or READY not in lines[-1]:
                line = self.proc.stdout.readline()
                if not line:
                    raise AssertionError(f"run.sh ended: {''.join(lines)}{self.server_log()}")
                lines.append(line)
        finally:
            timer.cancel()
        return "".join(lines)

    def run_to_end(self, wrapper=(), timeout=harness.DEADLINE):
        """Runs scripts/run.sh to its end; returns its exit status and what it printed."""
        with open(self.log, "a") as log:
            r = subprocess.run([*wrapper, *RUN_SH], cwd=self.dir, env=self.env,
                               stdout=subprocess.PIPE, stderr=log, text=True, timeout=timeout)
        return r.returncode, r.stdout

    def stub(self, *where):
        """Makes the file at where (under the project) a stand-in that does nothing."""
        with open(self.path(*where), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.path(*where), 0o755)

    def log_size(self):
        return os.path.getsize(self.log)

    def said(self, since=0):
        """What the script and its servers wrote to standard error from byte since on."""
        with open(self.log, errors="replace") as f:
            f.seek(since)
            return f.read()

    def server_log(self):
        """The server's log without the IMAP logins of the polls."""
        with open(self.log, errors="replace") as f:
            lines = [l for l in f if "[IMAP session" not in l]
        return "".join(lines)[-6000:]

    def failure_log(self, last=300):
        """What the script and its servers wrote to standard error, for a failing test."""
        lines = self._final_log
        if lines is None:
            try:
                with open(self.log, errors="replace") as f:
                    lines = f.read().splitlines()
            except OSError as e:
                lines = [str(e)]
        shown = f"the last {last} of its {len(lines)} lines" if len(lines) > last else "all"
        return (f"--- scripts/run.sh in {self.dir}, standard error of the script and its "
                f"servers ({shown}):\n" + "\n".join(lines[-last:]))

    def server_pid(self):
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            for pid in f.read().split():
                with open(f"/proc/{pid}/cmdline", "rb") as c:
                    if c.read().split(b"\0")[0].endswith(b"ostelsrv"):
                        return int(pid)
        raise AssertionError("run.sh has no ostelsrv child")

    def interrupt(self, timeout=harness.DEADLINE, sig=signal.SIGINT):
        """Ctrl-C (or the hangup of a closed terminal, with SIGHUP): the signal to the
        script's whole process group; returns the exit status."""
        os.killpg(self.proc.pid, sig)
        rc = self.proc.wait(timeout)
        self.proc.stdout.close()
        return rc

    def kill9(self):
        os.kill(self.server_pid(), signal.SIGKILL)
        self.proc.wait(30)
        self.proc.stdout.close()

    def close(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
            self.proc.stdout.close()
        self._final_log = None
        if os.path.exists(self.log):
            with open(self.log, errors="replace") as f:
                self._final_log = f.read().splitlines()
        self._tmp.cleanup()
        self.closed_at = time.monotonic()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


def printed_password(out):
    m = re.search(r"mailbox user \S+ with the password (\S+)", out)
    return m and m.group(1)


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def message(subject, body, sender="bob@outside.test", extra=b""):
    return crlf(b"From: " + sender.encode() + b"\nTo: " + MAILBOX.encode() + b"\nSubject: " +
                subject + b"\nMessage-ID: " + email.utils.make_msgid().encode() + b"\n" + extra +
                b"\n" + body)


@unittest.skipUnless(shutil.which("swaks"), "needs swaks")
class QuickstartRoadTest(harness.TestCase):
    def test_clients_read_back_the_bytes_sent(self):
        p = Project()
        self.addCleanup(p.close)
        out = p.run()
        password = printed_password(out)
        self.assertTrue(password, out)
        smtp, imap = p.ports["SMTP"], p.ports["IMAP"]
        # The script is ready once the console is: the mail listeners of the pass may open
        # after it.
        for port in (smtp, imap):
            self.assertTrue(harness.wait_port(port), p.server_log())

        sent = {}
        small = message(b"by swaks", b"one line\n")
        data = p.path("swaks.eml")
        with open(data, "wb") as f:
            # swaks ends the data with a line break of its own before the final dot.
            f.write(small[:-2])
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{smtp}", "--from",
                            "bob@outside.test", "--to", MAILBOX, "--data", data],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        sent["by swaks"] = small
        line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789ab\n"
        cases = [
            (b"ten megabytes", line * (10 * 1024 * 1024 // len(line) + 1), ()),
            ("Grüße aus Köln — 8 bit".encode(), "Тело письма\n".encode(),
             ("SMTPUTF8", "BODY=8BITMIME")),
            (b"dots", b".first\n..second\n.\nlast\n", ()),
        ]
        with smtplib.SMTP("127.0.0.1", smtp, timeout=harness.DEADLINE) as c:
            for subject, body, options in cases:
                extra = "X-Name: Jörg Müller <jörg@outside.test>\n".encode() if options else b""
                raw = message(subject, body, extra=extra)
                c.sendmail("bob@outside.test", [MAILBOX], raw, mail_options=options)
                sent[subject.decode()] = raw

        def by_subject(messages):
            out = {}
            for raw in messages:
                m = re.search(rb"\nSubject: ([^\r\n]*)", raw)
                if m:
                    out[m.group(1).decode()] = raw
            return out

        def imap_messages():
            m = imaplib.IMAP4("127.0.0.1", imap)
            try:
                m.login(MAILBOX, password)
                typ, count = m.select("INBOX", readonly=True)
                if int(count[0]) < len(sent):
                    return None
                typ, data = m.fetch("1:*", "(BODY.PEEK[])")
                return by_subject(d[1] for d in data if isinstance(d, tuple))
            finally:
                m.logout()

        got = test_queue_delivery.wait_for(imap_messages)
        self.assertEqual(sorted(got or {}), sorted(sent), p.server_log())
        for subject, raw in sent.items():
            with self.subTest(imap=subject):
                back = got[subject]
                self.assertTrue(back.endswith(raw), back[:600])
                self.assertRegex(back[:len(back) - len(raw)], TRACE)

        self.mbsync(p, password, sent)

    def mbsync(self, p, password, sent):
        if not shutil.which("mbsync"):
            return
        home = p.path("mbsync")
        inbox = os.path.join(home, "mail", "INBOX")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(inbox, sub))
        pw_file = os.path.join(home, "pw")
        with open(pw_file, "w") as f:
            f.write(password + "\n")
        cfg = os.path.join(home, "mbsyncrc")
        with open(cfg, "w") as f:
            f.write(f"""IMAPAccount ostel
Host 127.0.0.1
Port {p.ports['IMAP']}
User {MAILBOX}
PassCmd "cat {pw_file}"
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account ostel

MaildirStore local
Path {home}/mail/
Inbox {inbox}

Channel down
Far :remote:
Near :local:
Patterns INBOX
Sync Pull
Create Near
SyncState *
""")
        r = subprocess.run(["mbsync", "-c", cfg, "-a"], env=dict(os.environ, HOME=home),
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        files = []
        for sub in ("cur", "new"):
            for name in os.listdir(os.path.join(inbox, sub)):
                with open(os.path.join(inbox, sub, name), "rb") as f:
                    files.append(f.read())
        self.assertEqual(len(files), len(sent))
        for subject, raw in sent.items():
            with self.subTest(mbsync=subject):
                # A Maildir keeps lines as the local system ends them.
                back = next(f for f in files if f"\nSubject: {subject}\n".encode() in f)
                # mbsync marks each message it stores with a field of its own.
                back = re.sub(rb"\nX-TUID: [^\n]*\n", b"\n", back, count=1)
                local = raw.replace(b"\r\n", b"\n")
                self.assertTrue(back.endswith(local), back[:600])
                self.assertRegex(crlf(back[:len(back) - len(local)]), TRACE)


class RefusedPortTest(harness.TestCase):
    def test_a_port_that_is_none_stops_the_first_run(self):
        # The console's port is read before the server starts, the mail ports after.
        for var, value in (("OSTEL_CONSOLE_PORT", "x"), ("OSTEL_SMTP_PORT", "70000"),
                           ("OSTEL_IMAP_PORT", "0")):
            with self.subTest(var=var):
                p = Project()
                self.addCleanup(p.close)
                p.env[var] = value
                rc, out = p.run_to_end()
                self.assertEqual(rc, 1, out)
                log = p.server_log()
                self.assertIn(f"{var}={value!r} is not a port", log)
                self.assertNotIn("Ctrl-C", out)
                if var != "OSTEL_CONSOLE_PORT":
                    # The server's last lines may reach the file after the script has ended.
                    self.assertTrue(harness.wait_for(lambda: "System exit" in p.server_log()),
                                    p.server_log())


class StandIn:
    """Another program on a port of 127.0.0.1: it takes connections and keeps what each sent
    until it stopped sending for a second."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen()
        self.received = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(1)
                data = b""
                try:
                    while chunk := conn.recv(65536):
                        data += chunk
                except OSError:
                    pass
                self.received.append(data)

    def close(self):
        self.sock.close()


class TakenConsolePortTest(harness.TestCase):
    def test_another_program_on_the_console_port_is_sent_nothing(self):
        p = Project()
        self.addCleanup(p.close)
        port = p.ports["CONSOLE"]
        stand_in = StandIn(port)
        self.addCleanup(stand_in.close)
        rc, out = p.run_to_end()
        self.assertEqual(rc, 1, out)
        log = p.server_log()
        self.assertIn(f"127.0.0.1:{port} is taken by another program", log)
        self.assertIn("OSTEL_CONSOLE_PORT", log)
        self.assertEqual(stand_in.received, [])
        ini = p.path("var", "home", "ostel.conf")
        with open(ini) as f:
            admin = re.search(r"(?m)^adminPassword = (\S+)$", f.read()).group(1)

        # The run did not set the node up: the next one takes the console's port from the
        # environment again and keeps the administrator password.
        p.env["OSTEL_CONSOLE_PORT"] = str(harness.free_port())
        out = p.run()
        self.assertIn(f"the console listens on http://127.0.0.1:{p.env['OSTEL_CONSOLE_PORT']}/",
                      out)
        self.assertIn(f"log in as admin with the password {admin} ", out)
        self.assertEqual(stand_in.received, [])
        self.assertEqual(p.interrupt(), 0, p.server_log())


class EmptyAdminPasswordTest(harness.TestCase):
    """An empty adminPassword admits nobody to the console: the set-up cannot be done with
    it, and a set-up node runs without it."""

    def test_a_set_up_node_starts_without_the_console(self):
        p = Project()
        self.addCleanup(p.close)
        ini = p.path("var", "home", "ostel.conf")

        def admin(password):
            with open(ini) as f:
                text = f.read()
            old = re.search(r"(?m)^adminPassword = (.*)$", text).group(1)
            with open(ini, "w") as f:
                f.write(text.replace(f"adminPassword = {old}\n", f"adminPassword = {password}\n"))
            return old

        os.makedirs(os.path.dirname(ini), mode=0o700)
        r = subprocess.run(["python3", "scripts/first_run.py", "ini", "var"], cwd=p.dir,
                           env=p.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        password = admin("")
        rc, out = p.run_to_end()
        self.assertEqual(rc, 1, out)
        self.assertIn(f"the set-up needs an adminPassword in {ini}", p.server_log())

        admin(password)
        p.run()
        self.assertEqual(p.interrupt(), 0, p.server_log())
        admin("")
        out = p.run()
        self.assertIn(f"the console is on http://127.0.0.1:{p.ports['CONSOLE']}/; its empty "
                      f"adminPassword admits nobody", out)
        self.assertIn("its password is in " + p.path("var", "mailbox.netrc"), out)
        self.assertEqual(p.interrupt(), 0, p.server_log())


class QuickstartKillDurabilityTest(test_queue_delivery.KillDurabilityTest):
    """The queue's SIGKILL test on the quickstart set-up; every restart is a run of run.sh."""
    RCPT = MAILBOX

    def start_mail_server(self):
        p = Project()
        self.addCleanup(p.close)
        p.run()
        return p, p.ports["SMTP"], p.path("var", "data", "mail")

    def kill_and_restart(self, p, port):
        p.kill9()
        p.run()


if __name__ == "__main__":
    unittest.main()
