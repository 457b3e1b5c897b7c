"""Starts the real ostelsrv with a temporary home and data directory on free loopback ports."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

OSTELSRV = os.environ.get("OSTELSRV", "")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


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

    def start(self, env_extra=None, wrapper=()):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.update(env_extra or {})
        self.proc = subprocess.Popen([*wrapper, OSTELSRV], env=env, cwd=self.root,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_log(self, pattern, timeout=20.0):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            for l in self.log():
                if rx.search(l):
                    return l
            if self.proc.poll() is not None and self._reader is not None:
                self._reader.join(1)
                return next((l for l in self.log() if rx.search(l)), None)
            time.sleep(0.05)
        return None

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(5)
        return rc

    def wait_exit(self, timeout=20.0):
        rc = self.proc.wait(timeout)
        if self._reader:
            self._reader.join(5)
        return rc

    def close(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(10)
            if self._reader:
                self._reader.join(5)
            self.proc.stderr.close()
        self._tmp.cleanup()
