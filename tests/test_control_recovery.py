"""The control service outlives a moment without file descriptors: once they come back,
ostelctl dump answers again, and the failure was logged."""
import os
import shutil
import socket
import subprocess
import time
import unittest

import harness


def prlimit_nofile(pid, soft):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@unittest.skipIf(os.path.exists("/etc/ostel.conf"), "/etc/ostel.conf would be read instead")
@unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
class ControlRecoveryTest(harness.TestCase):
    def dump(self, s):
        return subprocess.run([harness.OSTELCTL, "dump"], env=dict(os.environ, HOME=s.home),
                              capture_output=True, text=True, timeout=harness.DEADLINE)

    def test_dump_works_again_after_descriptors_ran_out(self):
        s = harness.Server()
        self.addCleanup(s.close)
        harness.with_sqlite_settings(s)
        s.start()
        self.assertIsNotNone(s.wait_log(rf"^<6>\[System\] rpc server started at {s.ctl_port}$"),
                             s.log())
        self.assertEqual(self.dump(s).returncode, 0)

        pid = s.proc.pid
        soft = int(subprocess.run(["prlimit", f"--pid={pid}", "--nofile", "-o", "SOFT",
                                   "--noheadings"], capture_output=True, text=True,
                                  check=True).stdout)
        limit = open_fds(pid) + 8
        prlimit_nofile(pid, limit)
        clients = []
        try:
            # Connections to the control port until the server holds every descriptor it
            # may, and a few more that it cannot accept.
            for _ in range(40):
                try:
                    clients.append(socket.create_connection(("127.0.0.1", s.ctl_port)))
                except ConnectionRefusedError:
                    break  # the listener gave up and is being rebuilt
                time.sleep(0.05)
            # The failed accept is logged, not silenced.
            self.assertIsNotNone(s.wait_log(r"^<3>.*Too many open files",
                                            timeout=harness.DEADLINE), s.log())
        finally:
            for c in clients:
                c.close()
            prlimit_nofile(pid, soft)

        last = [None]

        def dumped():
            last[0] = self.dump(s)
            return last[0].returncode == 0

        self.assertTrue(harness.wait_for(dumped, interval=0.5), (last[0].stderr, s.log()))
        r = last[0]
        self.assertIn("\nGeneral:\n", r.stdout)
        self.assertEqual(s.stop(), 0, s.log())


if __name__ == "__main__":
    unittest.main()
