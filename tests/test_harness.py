"""The test harness itself: a wait for a server's ports ends as soon as the server has ended,
with its log, rather than at the deadline; a failing test says the log of its server, lines
that arrive late included; the port claims of ended runs do not pile up; the console tests'
client sends a request again only where a browser would."""
import errno
import io
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from test_console import Client


class WaitPortsTest(harness.TestCase):
    def test_a_server_that_has_ended_fails_the_wait_at_once_with_its_log(self):
        s = harness.Server()
        self.addCleanup(s.close)
        # In place of ostelsrv (the argument $0 of the shell), a start that fails at once.
        s.start(wrapper=("sh", "-c", 'echo "<3>[SYSTEM] cannot start: test" >&2; exit 3'))
        raised = []

        def wait():
            try:
                # Far beyond the deadline this test waits for the call to return.
                s.wait_ports(harness.free_port(), timeout=100 * harness.DEADLINE)
            except RuntimeError as e:
                raised.append(str(e))

        t = threading.Thread(target=wait, daemon=True)
        t.start()
        t.join(harness.DEADLINE)
        self.assertFalse(t.is_alive(), "wait_ports waits on for a server that has ended")
        self.assertEqual(len(raised), 1)
        self.assertIn("ostelsrv ended with status 3", raised[0])
        self.assertIn("<3>[SYSTEM] cannot start: test", raised[0])


class LateLine:
    """In place of ostelsrv, a wrapper that writes a line at once and a late one only once a
    failure's note is being made. Watched before the server it starts, its failure_log comes
    first and asks for the late line: the line leaves the wrapper after the failure, however
    slow the machine, and a note that does not wait for the lines on their way lacks it."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="ostel-late-")
        self.fifo = os.path.join(self._dir.name, "late")
        os.mkfifo(self.fifo)
        self.server = None
        self.closed_at = None
        harness.watch(self)

    def start(self, server):
        # The shell reads the FIFO itself: nothing is started between the request and the line.
        self.server = server
        server.start(wrapper=("sh", "-c", 'echo "<6>first line" >&2; '
                              f'read -r go < {shlex.quote(self.fifo)}; '
                              'echo "<3>late line" >&2; exec sleep 600'))

    def failure_log(self):
        # Asked for at the first failure only: from then on this is watched to the end of the
        # test and no longer, and a later note never waits here.
        if self.closed_at is None:
            self.closed_at = time.monotonic()
            fd = None

            def reader_there():
                nonlocal fd
                try:
                    fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                    return True
                except OSError as e:
                    # ENXIO until the shell has the FIFO open; a wrapper that has ended (or
                    # never started) never will.
                    return (e.errno != errno.ENXIO or self.server is None
                            or self.server.proc.poll() is not None)

            harness.wait_for(reader_there)
            if fd is not None:
                os.write(fd, b"go\n")
                os.close(fd)
        return "--- the wrapper's late line asked for"

    def close(self):
        if self.closed_at is None:
            self.closed_at = time.monotonic()
        self._dir.cleanup()


class FailureLogTest(harness.TestCase):
    def test_a_failing_test_says_its_servers_log(self):
        class Inner(harness.TestCase):
            def test_fails(self):
                late = LateLine()
                self.addCleanup(late.close)
                s = harness.Server()
                self.addCleanup(s.close)
                late.start(s)
                self.assertIsNotNone(s.wait_log("first line"))
                with self.subTest("in a subtest"):
                    self.fail("subtest")
                raise ConnectionRefusedError(111, "refused")

            def test_passes_without_a_server(self):
                pass

        class InnerSetUp(harness.TestCase):
            @classmethod
            def setUpClass(cls):
                late = LateLine()
                cls.addClassCleanup(late.close)
                cls.s = harness.Server()
                late.start(cls.s)
                cls.addClassCleanup(cls.s.close)
                cls.s.wait_ports(harness.free_port(), timeout=0.2)

            def test_never_runs(self):
                pass

        stream = io.StringIO()
        result = unittest.TextTestRunner(stream=stream, verbosity=0).run(unittest.TestSuite(
            unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in (Inner, InnerSetUp)))
        self.assertEqual((len(result.failures), len(result.errors)), (1, 2), stream.getvalue())
        for _, text in result.failures + result.errors:
            self.assertRegex(text, r"--- ostelsrv \(pid \d+, (running|ended with status -9)\) "
                                   r"in .*, its log:\n<6>first line\n<3>late line", text)
            self.assertEqual(text.count("--- ostelsrv"), 1, text)


class PortClaimTest(harness.TestCase):
    """A claim lives as long as the process that drew the port: one that ended, by any means,
    leaves no file that the next draw does not remove."""

    DRAW = ("import os, sys, harness\n"
            "harness._claims_dir = sys.argv[1]\n"
            "print(harness.free_port(), flush=True)\n"
            "sys.stdin.read()\n"
            "os._exit(0) if sys.argv[2] == 'exit' else None\n")

    def draw(self, claims, how="end"):
        p = subprocess.Popen([sys.executable, "-c", self.DRAW, claims, how],
                             cwd=os.path.dirname(harness.__file__), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait, harness.DEADLINE)
        self.addCleanup(p.kill)
        port = p.stdout.readline().strip()
        p.stdout.close()
        return p, port

    def test_claims_of_ended_processes_go(self):
        with tempfile.TemporaryDirectory(prefix="ostel-claims-") as claims:
            live, live_port = self.draw(claims)
            ended, ended_port = self.draw(claims)
            ended.stdin.close()
            self.assertEqual(ended.wait(harness.DEADLINE), 0)
            killed, killed_port = self.draw(claims)
            killed.send_signal(signal.SIGKILL)
            killed.wait(harness.DEADLINE)
            # Ended normally: its claim is gone; killed: its claim stays until the next draw.
            self.assertEqual(sorted(os.listdir(claims)), sorted([live_port, killed_port]))
            late, late_port = self.draw(claims)
            self.assertEqual(sorted(os.listdir(claims)), sorted([live_port, late_port]))
            for p in (live, late):
                p.stdin.close()
                self.assertEqual(p.wait(harness.DEADLINE), 0)
            self.assertEqual(os.listdir(claims), [])


class ConsoleClientTest(harness.TestCase):
    def serve(self, plan):
        """A loopback HTTP server taking one connection at a time that does with each request
        what plan says, in order ("answer" once the plan is done): "answer", "answer, then
        close" (the idle connection closed), "answer with close" (Connection: close) or "cut"
        (closed unanswered). Gives its port and the list of (connection, method) it reads."""
        lsock = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(lsock.close)
        seen = []

        def run():
            n = 0
            while True:
                try:
                    conn, _ = lsock.accept()
                except OSError:
                    return
                n += 1
                with conn, conn.makefile("rb") as f:
                    while True:
                        head = []
                        while (line := f.readline()) not in (b"\r\n", b""):
                            head.append(line)
                        if not head:
                            break
                        length = next((int(l.split(b":")[1]) for l in head
                                       if l.lower().startswith(b"content-length:")), 0)
                        f.read(length)
                        seen.append((n, head[0].split()[0].decode()))
                        step = plan.pop(0) if plan else "answer"
                        if step == "cut":
                            break
                        close = b"Connection: close\r\n" if step == "answer with close" else b""
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close +
                                     b"\r\nok")
                        if step != "answer":
                            break

        threading.Thread(target=run, daemon=True).start()
        return lsock.getsockname()[1], seen

    def test_a_request_goes_again_only_on_a_kept_alive_connection(self):
        # What the server does with each request; what it reads; whether the POST is answered.
        cases = [
            # The idle connection was closed: the POST goes again on a new one, once.
            (["answer, then close"], [(1, "GET"), (2, "POST")], True),
            # A fresh connection cut unanswered: the POST is sent once and fails.
            (["cut"], [(1, "POST")], False),
            # After "Connection: close" the next request goes on a fresh connection.
            (["answer with close", "cut"], [(1, "GET"), (2, "POST")], False),
        ]
        for plan, want, answered in cases:
            with self.subTest(plan=plan):
                port, seen = self.serve(list(plan))
                c = Client(port)
                self.addCleanup(c.conn.close)
                if len(want) > 1:
                    self.assertEqual(c.request("GET", "/")[0], 200)
                if answered:
                    self.assertEqual(c.request("POST", "/", {"a": "1"})[0], 200)
                else:
                    # http.client's RemoteDisconnected is one.
                    with self.assertRaises(ConnectionResetError):
                        c.request("POST", "/", {"a": "1"})
                self.assertEqual(seen, want)

if __name__ == "__main__":
    unittest.main()
