"""Connection slots of the DAV service's HTTP server against the real ostelsrv: idle sockets
of one client address cannot shut others out, and an oversized header gets its answer."""
import select
import socket
import subprocess
import time
import unittest

import harness
from test_dav_service import setting

# The server's connections at once, and the share of one client address (half).
MAX_CONNECTIONS = 128
PER_ADDRESS = MAX_CONNECTIONS // 2


def curl(port, method, path, source, headers=()):
    """(exit code, status or 0) of one request sent by curl from source."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(int(harness.DEADLINE)),
            "-X", method, "-H", "Expect:", "--interface", source]
    for h in headers:
        args += ["-H", h]
    r = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                       timeout=harness.DEADLINE + 10)
    code = r.stdout.decode().strip()
    return r.returncode, int(code) if code.isdigit() else 0


def idle_sockets(port, source, count):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


def closed(sock):
    """Whether the server has closed sock (end of stream or reset), without waiting."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def wait_closed(socks, at_least, timeout=harness.DEADLINE):
    """The number of socks closed by the server, once at least at_least are (or at timeout)."""
    deadline = time.time() + timeout
    while True:
        n = sum(closed(s) for s in socks)
        if n >= at_least or time.time() >= deadline:
            return n
        time.sleep(0.05)


class DavConnectionsTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.addClassCleanup(cls.server.close)
        cls.port = setting(harness.with_sqlite_settings(cls.server), "DAVPortHTTP")
        cls.server.start()
        cls.server.wait_ports(cls.port)

    def hold(self, source, count):
        socks = idle_sockets(self.port, source, count)
        for s in socks:
            self.addCleanup(s.close)
        return socks

    def test_idle_sockets_of_one_address_do_not_shut_others_out(self):
        flood = self.hold("127.0.0.1", 300)
        # Those beyond the address's share are closed as soon as they are accepted.
        self.assertGreaterEqual(wait_closed(flood, 300 - PER_ADDRESS), 300 - PER_ADDRESS)
        self.assertEqual(curl(self.port, "PROPFIND", "/caldav/", "127.0.0.2"), (0, 401))
        # A second address fills the server: a newcomer still gets a slot, in place of a
        # connection that has only waited.
        self.hold("127.0.0.3", PER_ADDRESS)
        self.assertEqual(curl(self.port, "PROPFIND", "/caldav/", "127.0.0.4"), (0, 401))

    def test_an_oversized_authorization_header_gets_431(self):
        auth = "Authorization: Basic " + "QUFB" * (100 * 1024 // 4)
        self.assertEqual(curl(self.port, "PROPFIND", "/caldav/", "127.0.0.5", [auth]), (0, 431))


if __name__ == "__main__":
    unittest.main()
