"""One mbsync (isync) round trip against the real ostelsrv over a Maildir storage: the
server's messages come down into a local Maildir, a local message goes up, and a further
run finds nothing left to move."""
import imaplib
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import test_imap

USER = "bob@example.test"
MBSYNC = shutil.which("mbsync")

MSGS = [
    b"Subject: one\r\nFrom: ann@example.test\r\nTo: bob@example.test\r\n\r\nfirst body\r\n",
    b"Subject: two\r\nFrom: carl@example.test\r\nContent-Type: multipart/mixed; boundary=B\r\n"
    b"\r\n--B\r\nContent-Type: text/plain\r\n\r\npart text\r\n--B--\r\n",
]
LOCAL = b"Subject: from local\r\nFrom: bob@example.test\r\nTo: ann@example.test\r\n\r\nup\r\n"


@unittest.skipUnless(MBSYNC, "mbsync not installed")
class ImapMbsyncTest(harness.TestCase):
    setUpClass = classmethod(test_imap.ImapServerTest.setUpClass.__func__)
    tearDownClass = classmethod(test_imap.ImapServerTest.tearDownClass.__func__)

    def test_round_trip(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port)
        self.addCleanup(m.shutdown)
        m.login(USER, test_imap.PASSWORD)
        for msg in MSGS:
            self.assertEqual(m.append("INBOX", "(\\Seen)", None, msg)[0], "OK")

        home = tempfile.mkdtemp(prefix="mbsync-home-")
        self.addCleanup(shutil.rmtree, home, True)
        local = os.path.join(home, "mail")
        inbox = os.path.join(local, "INBOX")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(inbox, sub), mode=0o700)
        with open(os.path.join(inbox, "new", "1.local.host"), "wb") as f:
            f.write(LOCAL)
        # The password holds a quote and a space; a command hands it over as it stands.
        pw_file = os.path.join(home, "pw")
        with open(pw_file, "w") as f:
            f.write(test_imap.PASSWORD + "\n")
        cfg = os.path.join(home, "mbsyncrc")
        with open(cfg, "w") as f:
            f.write(f"""IMAPAccount ostel
Host 127.0.0.1
Port {self.imap_port}
User {USER}
PassCmd "cat {pw_file}"
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account ostel

MaildirStore local
Path {local}/
Inbox {inbox}
SubFolders Verbatim

Channel both
Far :remote:
Near :local:
Patterns INBOX
Create Both
Expunge None
SyncState *
Sync All
""")
        env = dict(os.environ, HOME=home)

        def run():
            p = subprocess.run([MBSYNC, "-c", cfg, "-V", "-a"], env=env, capture_output=True,
                               timeout=harness.DEADLINE)
            return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

        def local_msgs():
            out = {}
            for sub in ("cur", "new"):
                for name in os.listdir(os.path.join(inbox, sub)):
                    with open(os.path.join(inbox, sub, name), "rb") as f:
                        out[name] = f.read()
            return out

        # isync 1.4 looks a message it appended up again by its X-TUID header when the server
        # names no UID for it (no UIDPLUS here), and then rejects the answer to its own
        # lookup; the next run finds the message through the same header while loading the
        # folder. So the first run may stop there, but only there, and the second must not.
        rc, out = run()
        if rc != 0:
            self.assertIn("IMAP error: received extraneous data in FETCH response", out)
            self.assertEqual(out.count("error"), 1, out)
        rc, out = run()
        self.assertEqual(rc, 0, out)

        # Down: the server's messages arrive whole (mbsync stores them with LF line ends and
        # its own X-TUID line) and keep their \Seen flag.
        got = local_msgs()
        self.assertEqual(len(got), 3, got)
        for msg in MSGS:
            want = msg.replace(b"\r\n", b"\n")
            names = [n for n, b in got.items()
                     if b"\n".join(l for l in b.split(b"\n") if not l.startswith(b"X-TUID: "))
                     == want]
            self.assertEqual(len(names), 1, f"{msg!r} not synced down: {got}")
            self.assertIn("S", names[0].rsplit(":2,", 1)[-1])
        # Up: the local message is on the server once, whole.
        m.select("INBOX")
        self.assertEqual(len(m.search(None, "ALL")[1][0].split()), 3)
        typ, data = m.uid("SEARCH", None, "SUBJECT", '"from local"')
        uids = data[0].split()
        self.assertEqual(len(uids), 1)
        typ, data = m.uid("FETCH", uids[0], "(BODY.PEEK[TEXT])")
        self.assertEqual(data[0][1], b"up\r\n")
        # A further run finds both sides equal and moves nothing.
        rc, out = run()
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(local_msgs()), 3)
        m.noop()
        self.assertEqual(len(m.search(None, "ALL")[1][0].split()), 3)


if __name__ == "__main__":
    unittest.main()
