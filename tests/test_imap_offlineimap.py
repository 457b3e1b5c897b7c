"""One offlineimap3 round trip against the real ostelsrv over a Maildir storage: the server's
messages come down, a local message goes up, a flag set locally reaches the server, and a
further run moves nothing."""
import imaplib
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import test_imap
from test_imap_mbsync import LOCAL, MSGS, USER

OFFLINEIMAP = shutil.which("offlineimap")


@unittest.skipUnless(OFFLINEIMAP, "offlineimap3 not installed")
class ImapOfflineimapTest(harness.TestCase):
    setUpClass = classmethod(test_imap.ImapServerTest.setUpClass.__func__)
    tearDownClass = classmethod(test_imap.ImapServerTest.tearDownClass.__func__)

    def test_round_trip(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port)
        self.addCleanup(m.shutdown)
        m.login(USER, test_imap.PASSWORD)
        for msg in MSGS:
            self.assertEqual(m.append("INBOX", None, None, msg)[0], "OK")

        home = tempfile.mkdtemp(prefix="offlineimap-home-")
        self.addCleanup(shutil.rmtree, home, True)
        local = os.path.join(home, "mail")
        os.makedirs(local, mode=0o700)
        # The password holds a quote and a space; the file hands it over as it stands.
        pw_file = os.path.join(home, "pw")
        with open(pw_file, "w") as f:
            f.write(test_imap.PASSWORD)
        cfg = os.path.join(home, "offlineimaprc")
        with open(cfg, "w") as f:
            f.write(f"""[general]
accounts = ostel
metadata = {home}/meta

[Account ostel]
localrepository = near
remoterepository = far

[Repository near]
type = Maildir
localfolders = {local}

[Repository far]
type = IMAP
remotehost = 127.0.0.1
remoteport = {self.imap_port}
remoteuser = {USER}
remotepassfile = {pw_file}
ssl = no
starttls = no
folderfilter = lambda name: name == "INBOX"
""")
        env = dict(os.environ, HOME=home)

        def run():
            p = subprocess.run([OFFLINEIMAP, "-c", cfg, "-o", "-u", "basic"], env=env,
                               capture_output=True, timeout=harness.DEADLINE)
            out = (p.stdout + p.stderr).decode(errors="replace")
            self.assertEqual(p.returncode, 0, out)
            self.assertNotIn("ERROR", out)
            return out

        inbox = os.path.join(local, "INBOX")

        def local_msgs():
            out = {}
            for sub in ("cur", "new"):
                for name in os.listdir(os.path.join(inbox, sub)):
                    with open(os.path.join(inbox, sub, name), "rb") as f:
                        out[os.path.join(sub, name)] = f.read()
            return out

        # Down: both server messages arrive whole.
        run()
        got = local_msgs()
        self.assertEqual(len(got), 2, got)
        for msg in MSGS:
            want = msg.replace(b"\r\n", b"\n")
            self.assertEqual(sum(b.replace(b"\r\n", b"\n") == want for b in got.values()), 1,
                             f"{msg!r} not synced down: {got}")

        # Up: a new local message, and \Seen set locally on one that came down.
        with open(os.path.join(inbox, "new", "1.local.host"), "wb") as f:
            f.write(LOCAL)
        first = next(n for n, b in got.items() if b"Subject: one" in b)
        base = os.path.basename(first)
        seen = base + ("S" if ":2," in base else ":2,S")
        os.rename(os.path.join(inbox, first), os.path.join(inbox, "cur", seen))
        run()

        m.select("INBOX")
        self.assertEqual(len(m.search(None, "ALL")[1][0].split()), 3)
        typ, data = m.uid("SEARCH", None, "SUBJECT", '"from local"')
        uids = data[0].split()
        self.assertEqual(len(uids), 1)
        typ, data = m.uid("FETCH", uids[0], "(BODY.PEEK[TEXT])")
        self.assertEqual(data[0][1].replace(b"\r\n", b"\n"), b"up\n")
        typ, data = m.search(None, "SEEN")
        seen_nums = data[0].split()
        self.assertEqual(len(seen_nums), 1)
        typ, data = m.fetch(seen_nums[0], "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"Subject: one", data[0][1])

        # A further run finds both sides equal and moves nothing.
        run()
        self.assertEqual(len(local_msgs()), 3)
        m.noop()
        self.assertEqual(len(m.search(None, "ALL")[1][0].split()), 3)


if __name__ == "__main__":
    unittest.main()
