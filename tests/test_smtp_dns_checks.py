"""SPF and the DNS blocklists of the real ostelsrv, run in a network and mount namespace
whose /etc/resolv.conf names a dnsmasq on 127.0.0.1:53 that answers the blocklist zones."""
import os
import shutil
import signal
import sqlite3
import subprocess
import unittest

import harness
import test_smtp_intake
from test_json_userdb import put

LISTED3, LISTED2 = "127.0.0.5", "127.0.0.6"
RECORDS = [
    "--txt-record=ok.test,v=spf1 ip4:127.0.0.0/8 -all",
    "--txt-record=spf-fail.test,v=spf1 -all",
    *[f"--host-record=5.0.0.127.{z},127.0.0.2"
      for z in ("zen.spamhaus.org", "bl.spamcop.net", "psbl.surriel.com")],
    *[f"--host-record=6.0.0.127.{z},127.0.0.2"
      for z in ("bl.spamcop.net", "psbl.surriel.com")],
]
CLIENT = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=DEADLINE,
                             source_address=(sys.argv[2], 0))
f = s.makefile("rb")
def reply():
    while True:
        line = f.readline().decode().rstrip()
        if len(line) < 4 or line[3] != "-":
            return line
reply()
for cmd in ("EHLO client.test", "MAIL FROM:<%s>" % sys.argv[3], "RCPT TO:<bob@example.test>",
            "DATA"):
    s.sendall((cmd + "\\r\\n").encode())
    last = reply()
print(last)
""".replace("DEADLINE", str(harness.DEADLINE))


@unittest.skipUnless(harness.can_use_netns(), "needs root and unshare/nsenter")
class SmtpDnsChecksTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.join("/tmp", f"ostel_dnschecks_{os.getpid()}")
        os.makedirs(cls.tmp, exist_ok=True)
        resolv = os.path.join(cls.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        cls.dns_pid = os.path.join(cls.tmp, "dnsmasq.pid")
        dnsmasq = " ".join(["dnsmasq", "--conf-file=/dev/null", "--port=53",
                            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                            "--no-hosts", "--user=root", f"--pid-file={cls.dns_pid}",
                            "--local=/test/", *[f"'{r}'" for r in RECORDS]])
        ns = ("unshare", "-n", "-m", "sh", "-c",
                   f'ip link set lo up && mount --bind {resolv} /etc/resolv.conf && '
                   f'{dnsmasq} && exec "$0"')
        orig_start, orig_wait = harness.Server.start, harness.wait_port
        harness.Server.start = lambda self, env_extra=None, wrapper=(): orig_start(
            self, env_extra, wrapper or ns)
        harness.wait_port = lambda port, timeout=harness.DEADLINE: harness.wait_port_in_netns(
            cls.server.proc.pid, port, timeout)
        try:
            test_smtp_intake.SmtpIntakeTest.setUpClass.__func__(cls)
        finally:
            harness.Server.start, harness.wait_port = orig_start, orig_wait

    @classmethod
    def tearDownClass(cls):
        try:
            with open(cls.dns_pid) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except OSError:
            pass
        shutil.rmtree(cls.tmp, ignore_errors=True)
        test_smtp_intake.SmtpIntakeTest.tearDownClass.__func__(cls)

    def settings(self, **values):
        db = sqlite3.connect(os.path.join(self.server.root, "settings", "settingsdb.sqlite3"))
        with db:
            for k, v in values.items():
                put(db, k, [v], "bool_value" if isinstance(v, bool) else "int_value")
        db.close()

    def data_reply(self, source, sender):
        r = subprocess.run(["nsenter", "-t", str(self.server.proc.pid), "-n", "/usr/bin/python3",
                            "-c", CLIENT, str(self.port), source, sender],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        return r.stdout.strip() or r.stderr

    def test_spf_and_blocklists(self):
        self.settings(BlockSpfFailedSenders=True, AllowSPFNoneOrNeutral=False, CheckDnsbl=True,
                      DnsblListedAtThreshold=3)
        self.assertEqual(self.data_reply("127.0.0.4", "joe@spf-fail.test"), "550 SPF failed")
        self.assertRegex(self.data_reply("127.0.0.4", "joe@ok.test"), r"^354 ")
        self.assertEqual(self.data_reply(LISTED3, "joe@ok.test"),
                         "550 Your IP listed in DNSBL: zen.spamhaus.org, bl.spamcop.net, "
                         "psbl.surriel.com")
        self.assertRegex(self.data_reply(LISTED2, "joe@ok.test"), r"^354 ")


if __name__ == "__main__":
    unittest.main()
