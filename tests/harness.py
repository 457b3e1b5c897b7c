"""Starts the real ostelsrv with a temporary home and data directory on free loopback ports."""
import atexit
import fcntl
import functools
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

OSTELSRV = os.environ.get("OSTELSRV", "")

# Every wait of the integration tests is for a condition and ends at this one deadline: a
# machine that other work keeps busy, or one of two cores, starts a sanitized server or
# delivers a message many times slower than an idle one, and a wait that meets its condition
# ends as soon as it does.
DEADLINE = 180.0


def wait_for(cond, timeout=DEADLINE, interval=0.05):
    """Calls cond until it gives a true value, which is returned; at the deadline, the last
    (false) value."""
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(interval)


_ports = random.SystemRandom()
# Tests run side by side, each drawing ports before its server binds them: a port drawn here
# is claimed by a lock on a file named after it, held until this process ends, so no other
# test process (and no later draw of this one) takes it in that window. A process removes its
# claims when it ends, and its first draw removes those of processes that ended without (a
# claim whose lock nobody holds); a claim counts only while its file still has the name.
_claims_dir = os.path.join(tempfile.gettempdir(), f"ostel-test-ports-{os.getuid()}")
_claims = {}
_ended_claims_removed = False


def _lock_named(path):
    """An fd holding the lock of the file at path, or None when another process holds it.
    The file may be removed between open and lock: then the lock is on a file without a
    name, and the name is opened again."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return None
        try:
            named = os.stat(path, follow_symlinks=False)
        except FileNotFoundError:
            named = None
        held = os.fstat(fd)
        if named and (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
            return fd
        os.close(fd)


def _release_claims():
    for port, fd in list(_claims.items()):
        try:
            os.unlink(os.path.join(_claims_dir, str(port)))
        except OSError:
            pass
        os.close(fd)
    _claims.clear()


def _remove_ended_claims():
    try:
        names = os.listdir(_claims_dir)
    except OSError:
        return
    for name in names:
        path = os.path.join(_claims_dir, name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Nobody claims it: the name goes while this lock holds, so a process that
            # opened it just now finds its lock on a nameless file and opens the name anew.
            os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)


def _claim(port):
    global _ended_claims_removed
    os.makedirs(_claims_dir, mode=0o700, exist_ok=True)
    if not _ended_claims_removed:
        _ended_claims_removed = True
        _remove_ended_claims()
        atexit.register(_release_claims)
    fd = _lock_named(os.path.join(_claims_dir, str(port)))
    if fd is None:
        return False
    _claims[port] = fd
    return True


def free_port():
    """A loopback port free now, below the kernel's ephemeral range: a port the kernel hands
    out (bind to 0) can be taken again at once as the local end of any outgoing connection,
    or by another test doing the same, before the server binds it; ports drawn at random from
    below that range, and claimed against every other test's draw (see _claim)."""
    low, high = 20000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200 if high - low > 1000 else 0):
        port = _ports.randrange(low, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _claim(port):
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(port, timeout=DEADLINE, host="127.0.0.1"):
    return wait_for(lambda: port_open(port, host), timeout)


# --- what a failing test says of the servers it ran -----------------------------------------

# What runs a server for the tests (Server, and the quickstart's copy of the project) is
# watched from its start until the end of the test in which it is closed: a failing test
# says the log of each, so that a CI log tells a line that came late from a wrong cause.
_watched = []
_test_began = 0.0


def watch(runner):
    """runner has failure_log() and closed_at (None while it runs)."""
    _watched.append(runner)


def _watched_now():
    return [w for w in _watched if w.closed_at is None or w.closed_at >= _test_began]


def _with_logs(err):
    exc = err[1] if err else None
    if exc is None or getattr(exc, "_logs_said", False):
        return err
    for runner in _watched_now():
        exc.add_note(runner.failure_log())
    try:
        exc._logs_said = True
    except AttributeError:
        pass
    return err


class _LogsOnFailure:
    """A test result that adds the watched logs to each failure and error it is given."""

    def __init__(self, result):
        self._result = result

    def __getattr__(self, name):
        return getattr(self._result, name)

    def addFailure(self, test, err):
        self._result.addFailure(test, _with_logs(err))

    def addError(self, test, err):
        self._result.addError(test, _with_logs(err))

    def addSubTest(self, test, subtest, err):
        self._result.addSubTest(test, subtest, err and _with_logs(err))


class TestCase(unittest.TestCase):
    """The integration tests' base: a failure or error says the logs of the servers that run,
    or ran during the test; so does a failed setUpClass."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "setUpClass" not in vars(cls):
            return
        set_up = vars(cls)["setUpClass"].__func__

        @functools.wraps(set_up)
        def set_up_saying_logs(c):
            try:
                set_up(c)
            except unittest.SkipTest:
                raise
            except BaseException as e:
                _with_logs((type(e), e, e.__traceback__))
                raise

        cls.setUpClass = classmethod(set_up_saying_logs)

    def run(self, result=None):
        global _test_began
        _test_began = time.monotonic()
        _watched[:] = _watched_now()
        if result is None:
            return super().run(result)
        super().run(_LogsOnFailure(result))
        return result


def ini_text(data_dir, http_port, https_port, ctl_port, debug=False, admin_password=""):
    return (
        "[global]\n"
        f"dataDir = {data_dir}\n"
        "\n[Log]\n"
        f"debug = {'true' if debug else 'false'}\n"
        "\n[WEB]\n"
        f"adminPassword = {admin_password}\n"
        f"httpPort = {http_port}\n"
        f"httpsPort = {https_port}\n"
        f"ctlPort = {ctl_port}\n"
    )


class Server:
    """One ostelsrv process. Its journal lines arrive on stderr as "<priority>text"."""

    def __init__(self, home=None, write_ini=True, debug=False, admin_password=""):
        self._tmp = tempfile.TemporaryDirectory(prefix="ostel-it-")
        self.root = self._tmp.name
        self.home = home or os.path.join(self.root, "home")
        self.data_dir = os.path.join(self.root, "data")
        os.makedirs(self.home, exist_ok=True)
        self.http_port = free_port()
        self.https_port = free_port()
        self.ctl_port = free_port()
        if write_ini:
            with open(os.path.join(self.home, "ostel.conf"), "w") as f:
                f.write(ini_text(self.data_dir, self.http_port, self.https_port,
                                 self.ctl_port, debug, admin_password))
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()
        self._reader = None
        self.closed_at = None

    def start(self, env_extra=None, wrapper=()):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.update(env_extra or {})
        self.proc = subprocess.Popen([*wrapper, OSTELSRV], env=env, cwd=self.root,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if self.closed_at is None and self not in _watched:
            watch(self)
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def failure_log(self, last=300):
        """The log with what this process is, for a failing test's message. Lines still on
        their way from the process are waited for, until none has come for a second."""
        seen, deadline = -1, time.monotonic() + 10
        while self._reader and self._reader.is_alive() and time.monotonic() < deadline:
            with self._lock:
                now = len(self.lines)
            if now == seen:
                break
            seen = now
            time.sleep(1.0)
        lines = self.log()
        rc = self.proc.poll() if self.proc else None
        state = "running" if rc is None else f"ended with status {rc}"
        shown = f"its last {last} of {len(lines)} lines" if len(lines) > last else "its log"
        return (f"--- ostelsrv (pid {self.proc.pid if self.proc else '-'}, {state}) in "
                f"{self.root}, {shown}:\n" + "\n".join(lines[-last:]))

    def wait_ports(self, *ports, timeout=DEADLINE):
        """Waits until each port accepts connections, raising with the log when one does not.
        A test waits for every port it then uses: on a slow machine the listeners of a pass
        open one by one, the console often well after IMAP."""
        for port in ports:
            # A server that has ended opens nothing more: the wait stops a second after it,
            # and its whole log, read to the end, says why. The wait goes through the
            # module's wait_port, which a test whose server runs in a network namespace of
            # its own replaces.
            deadline = time.monotonic() + timeout
            while not wait_port(port, timeout=min(1.0, max(0.05, deadline - time.monotonic()))):
                rc = self.proc.poll()
                if rc is None and time.monotonic() < deadline:
                    continue
                if rc is not None and self._reader:
                    self._reader.join(DEADLINE)
                ended = "" if rc is None else f" (ostelsrv ended with status {rc})"
                raise RuntimeError(f"nothing listens on port {port}{ended}: {self.log()}")

    def wait_log(self, pattern, timeout=DEADLINE, since=0):
        """The first line from the since-th on (see mark) that holds pattern, waited for: a
        line reaches the test some time after the server wrote it, later on a loaded machine.
        None when none came before the deadline or before the server ended."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            ended = self.proc.poll() is not None
            if ended and self._reader is not None:
                self._reader.join(DEADLINE)
            found = next((l for l in self.log()[since:] if rx.search(l)), None)
            if found is not None or ended or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)

    def mark(self):
        """Where the log ends now, for a wait_log of what comes after."""
        with self._lock:
            return len(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=DEADLINE):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(DEADLINE)
        return rc

    def wait_exit(self, timeout=DEADLINE):
        rc = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(DEADLINE)
        return rc

    def close(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(DEADLINE)
            if self._reader:
                self._reader.join(DEADLINE)
            self.proc.stderr.close()
        self._tmp.cleanup()
        self.closed_at = time.monotonic()


# --- a server with a SQLite settings database on non-default ports --------------------------

OSTELCTL = os.environ.get("OSTELCTL", "")

# The first pass of a new settings database writes the default settings, whose listeners use
# the well-known ports (25, 143, 8808 ...) on every address. That pass runs in a network
# namespace of its own, so those ports never meet anything else on the machine.
NETNS = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0"')


def can_use_netns():
    import shutil
    return os.geteuid() == 0 and all(shutil.which(t) for t in ("unshare", "nsenter", "ip"))


def wait_port_in_netns(pid, port, timeout=DEADLINE):
    """Waits until port accepts connections inside the network namespace of pid."""
    # The process may not have left our namespace yet.
    own = os.readlink("/proc/self/ns/net")

    def where():
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return "gone"
            return "moved" if os.readlink(f"/proc/{pid}/ns/net") != own else ""
        except (OSError, IndexError):
            return "gone"

    start = time.monotonic()
    if wait_for(where, timeout, 0.01) != "moved":
        return False
    left = max(timeout - (time.monotonic() - start), 1.0)
    probe = ("import socket,sys,time\n"
             f"end=time.monotonic()+{left}\n"
             "while time.monotonic()<end:\n"
             "  try:\n"
             f"    socket.create_connection(('127.0.0.1',{port}),0.5).close(); sys.exit(0)\n"
             "  except OSError: time.sleep(0.05)\n"
             "sys.exit(1)\n")
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c", probe],
                       timeout=left + DEADLINE)
    return r.returncode == 0


def write_sqlite_cfg(data_dir, database_dir):
    import json
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(data_dir, "cfg.gob"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"NodeID": "", "SettingsDB": {"PluginName": "sqliteSettingsDB",
                                                "Params": {"DatabaseDir": database_dir}}}, f)


# Settings that make a listener of a pass; each gets a free port.
LISTENER_PORT_KEYS = ("SMTPListenPort", "SMTPSListenPort", "IMAPListenPort", "IMAPSListenPort",
                      "DAVPortHTTP", "DAVPortHTTPS")


def sqlite_settings(db_path, ints=None, drop=()):
    """Changes int settings and removes every value of the keys in drop (the server is down)."""
    import sqlite3
    db = sqlite3.connect(db_path)
    try:
        with db:
            for key, value in (ints or {}).items():
                db.execute("update param_values set int_value = ? where name_id = "
                           "(select id from names where name = ?)", (value, key))
            for key in drop:
                db.execute("delete from param_values where name_id = "
                           "(select id from names where name = ?)", (key,))
    finally:
        db.close()


def with_sqlite_settings(server, ints=None, drop=()):
    """Gives server a SQLite settings database holding the defaults, with every listener on
    a free loopback port (and ints, drop applied), ready for server.start()."""
    settings_dir = os.path.join(server.root, "settings")
    os.makedirs(settings_dir, mode=0o700, exist_ok=True)
    write_sqlite_cfg(server.data_dir, settings_dir)
    db_path = os.path.join(settings_dir, "settingsdb.sqlite3")
    if can_use_netns():
        server.start(wrapper=NETNS)
        ok = wait_port_in_netns(server.proc.pid, server.http_port)
    else:
        server.start()
        ok = wait_port(server.http_port)
    rc = server.stop()
    server.proc.stderr.close()
    if not ok or rc != 0:
        raise RuntimeError(f"first pass failed: {server.log()}")
    with server._lock:
        server.lines.clear()
    ports = {k: free_port() for k in LISTENER_PORT_KEYS}
    ports.update(ints or {})
    sqlite_settings(db_path, ports, drop)
    return db_path


def write_cert(server):
    """A self-signed certificate and key at the default paths of the settings (beside the data
    directory): with both files the passes run with TLS on."""
    certs = os.path.join(server.root, "certs")
    os.makedirs(certs, mode=0o700)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(certs, "key.pem"),
                    "-out", os.path.join(certs, "cert.pem")],
                   check=True, capture_output=True)
