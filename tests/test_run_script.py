"""scripts/run.sh as a new user runs it: the first run writes an INI with a random
administrator password and prints it once, with which the console admits admin; later runs
say where the password is. Installing and building are left out (stubs), the server is the
real one, in a network namespace of its own since the script uses the default ports."""
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LOGIN_PROBE = """
import http.client, sys, time, urllib.parse
end = time.time() + 20
while True:
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8888, timeout=5)
        c.request("POST", "/login", body=urllib.parse.urlencode(
            {"username": "admin", "password": sys.argv[1], "rurl": "/"}),
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Origin": "http://127.0.0.1:8888"})
        r = c.getresponse()
        print(r.status, r.getheader("Set-Cookie") or "")
        break
    except OSError:
        if time.time() > end:
            raise
        time.sleep(0.1)
"""


@unittest.skipIf(os.path.exists("/etc/ostel.conf"), "/etc/ostel.conf would be read instead")
@unittest.skipUnless(harness.can_use_netns() and shutil.which("openssl"),
                     "needs root, unshare, nsenter, ip and openssl")
class RunScriptTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="ostel-run-")
        self.addCleanup(tmp.cleanup)
        self.project = tmp.name
        scripts = os.path.join(self.project, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(ROOT, "scripts", "run.sh"), scripts)
        stubs = os.path.join(self.project, "stubs")
        os.makedirs(stubs)
        for name, where in (("install-deps.sh", scripts), ("cmake", stubs), ("ninja", stubs)):
            with open(os.path.join(where, name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(where, name), 0o755)
        binary = os.path.join(self.project, "build-run", "src", "cmd", "ostelsrv", "ostelsrv")
        os.makedirs(os.path.dirname(binary))
        os.symlink(os.path.abspath(harness.OSTELSRV), binary)
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"])

    def run_script(self):
        netns = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')
        p = subprocess.Popen([*netns, "bash", os.path.join(self.project, "scripts", "run.sh")],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        # A script that never says how to log in is ended, so the read below ends too.
        timer = threading.Timer(30, p.kill)
        timer.start()
        self.addCleanup(timer.cancel)
        lines = []
        while not any("log in as admin" in l for l in lines):
            line = p.stdout.readline()
            self.assertTrue(line, lines)
            lines.append(line)
        timer.cancel()
        return p, "".join(lines)

    def login(self, pid, password):
        r = subprocess.run(["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c",
                            LOGIN_PROBE, password], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0)

    def test_first_run_prints_a_password_that_logs_in(self):
        p, out = self.run_script()
        ini = os.path.join(self.project, "var", "home", "ostel.conf")
        m = re.search(r"log in as admin with the password (\S+) \(adminPassword in (\S+)\)", out)
        self.assertIsNotNone(m, out)
        password = m.group(1)
        self.assertEqual(m.group(2), ini)
        self.assertGreaterEqual(len(password), 16)
        self.assertIn("http://127.0.0.1:8888/", out)
        self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
        with open(ini) as f:
            self.assertIn(f"adminPassword = {password}\n", f.read())
        # The server runs inside the namespace whose first process is the shell that exec'd it.
        self.assertTrue(self.login(p.pid, password).startswith("303 ostelCtlSession="))
        self.assertNotIn("ostelCtlSession=", self.login(p.pid, password + "x"))
        self.stop(p)

        p2, out2 = self.run_script()
        self.assertNotIn(password, out2)
        self.assertIn(f"log in as admin with the adminPassword in {ini}", out2)
        self.assertTrue(self.login(p2.pid, password).startswith("303 ostelCtlSession="))
        self.stop(p2)


if __name__ == "__main__":
    unittest.main()
