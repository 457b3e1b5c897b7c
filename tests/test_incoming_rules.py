"""Incoming rules through the real ostelsrv: a Maildir domain with JSON users, mail sent with
swaks, the mailboxes' own rules files, results read back with imaplib and from the store."""
import email
import email.policy
import imaplib
import json
import os
import re
import subprocess
import unittest

import harness
from test_json_userdb import user
from test_outgoing_rules import inbox, rule
from test_queue_delivery import SOURCE, mail_server, stored, wait_for
from test_queue_stores import get_int

USERS = ["bob", "carol", "dave", "frank", "gina", "hank", "ivy"]


def save_rules(maildir, local_part, rules):
    """The mailbox's own rule list, as the storage keeps it."""
    d = os.path.join(maildir, "example.test", local_part)
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(d, "ostel_rules.json"), "w") as f:
        json.dump(rules, f)


class IncomingRulesTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, db_path, cls.maildir = mail_server()
        cls.port = get_int(db_path, "SMTPListenPort")
        cls.imap_port = get_int(db_path, "IMAPListenPort")
        # team@example.test stands for frank, gina and hank.
        path = os.path.join(cls.server.root, "udb", f"jsonUserDB_{SOURCE}.gob")
        with open(path, "w") as f:
            json.dump({"Users": [user(f"u{i}", f"{u}@example.test", f"{u} pw")
                                 for i, u in enumerate(USERS)],
                       "Groups": [{"Gid": "g1", "Name": "Team", "Email": "team@example.test",
                                   "AlternateEmails": None, "MemberGroups": None,
                                   "MemberUsers": ["u3", "u4", "u5"]}],
                       "Redirects": None}, f)
        save_rules(cls.maildir, "bob", [
            rule("reports", [["header", "Subject", "=", "report"]],
                 [["to_folder", "Reports"], ["mark_as_seen"]]),
            rule("team", [["header", "Subject", "==", "for the team"]],
                 [["redirect_to", "team@example.test"]]),
            rule("refuse", [["from", "^", "spammer@"]], [["reject"]]),
        ])
        for u in ("carol", "dave", "ivy"):
            save_rules(cls.maildir, u, [rule("away", [], [["reply_msg", f"{u} is away"]])])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def log(self):
        return "\n".join(self.server.log())

    def wait_log(self, pattern, n=1):
        found = wait_for(lambda: len(re.findall(pattern, self.log())) >= n)
        self.assertTrue(found, self.log())
        return re.findall(pattern, self.log())

    def send(self, to, subject, sender="ext@outside.test", login=None, headers=()):
        cmd = ["swaks", "--server", f"127.0.0.1:{self.port}", "--from", sender, "--to", to,
               "--header", f"Subject: {subject}", "--body", "hello"]
        for h in headers:
            cmd += ["--header", h]
        if login:
            cmd += ["--auth", "PLAIN", "--auth-user", login,
                    "--auth-password", login.split("@")[0] + " pw"]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_folder_and_flag(self):
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port)
        try:
            imap.login("bob@example.test", "bob pw")
            self.assertEqual(imap.create("Reports")[0], "OK")
            self.send("bob@example.test", "monthly report")
            self.wait_log(r"=> bob@example\.test local deliver OK")
            self.assertIn('(bob@example.test) Destination folder changed to "Reports".', self.log())
            self.assertEqual(imap.select("Reports"), ("OK", [b"1"]))
            _, data = imap.fetch("1", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            self.assertIn(b"\\Seen", data[0][0])
            self.assertIn(b"monthly report", data[0][1])
            self.assertEqual(imap.select("INBOX"), ("OK", [b"0"]))
        finally:
            imap.logout()

    def test_redirect_to_alias_of_three(self):
        self.send("bob@example.test", "for the team")
        (new_id,) = self.wait_log(r"\(bob@example\.test\) Message redirected to "
                                  r"team@example\.test\. New Meesage-ID: (\S+)")
        self.wait_log(r"=> bob@example\.test message redirected by rule")
        for u in ("frank", "gina", "hank"):
            self.wait_log(rf"MID={re.escape(new_id)}\] => {u}@example\.test local deliver OK")
            (msg,) = inbox(self.imap_port, f"{u}@example.test")
            self.assertEqual(msg["Subject"], "for the team")
            self.assertEqual(msg["Return-Path"], "<bob@example.test>")
        self.assertFalse(any(b"for the team" in m for m in stored(self.maildir, "bob/")))

    def test_two_auto_replies_answer_once(self):
        self.send("carol@example.test", "lunch?", sender="dave@example.test",
                  login="dave@example.test")
        self.wait_log(r"\(carol@example\.test\) Reply message to sender queued")
        self.wait_log(r"=> dave@example\.test local deliver OK")
        # The reply may be stored before the message it answers.
        self.wait_log(r"=> carol@example\.test local deliver OK")
        (reply,) = inbox(self.imap_port, "dave@example.test")
        self.assertEqual(reply["Subject"], "Re: lunch?")
        self.assertEqual(reply["Auto-Submitted"], "auto-replied")
        self.assertIsNone(reply["X-Ostel-Reply-Msg"])
        self.assertEqual(reply.get_content().strip(), "carol is away")
        self.assertEqual(len(inbox(self.imap_port, "carol@example.test")), 1)
        self.assertNotIn("(dave@example.test) Reply message", self.log())

    def test_no_reply_to_list_mail_and_no_forged_marker(self):
        self.send("ivy@example.test", "digest", headers=["List-Id: <news.outside.test>"])
        self.wait_log(r"=> ivy@example\.test local deliver OK")
        # A client cannot pass its mail off as a reply of this server.
        self.send("ivy@example.test", "forged", headers=["X-Ostel-Reply-Msg: true"])
        self.wait_log(r"\(ivy@example\.test\) Reply message to sender queued")
        self.wait_log(r"=> ivy@example\.test local deliver OK", 2)
        self.assertEqual(len(re.findall(r"\(ivy@example\.test\) Reply message to sender queued",
                                        self.log())), 1)

    def test_reject_stores_nothing_and_notifies_nobody(self):
        self.send("bob@example.test", "buy now", sender="spammer@outside.test")
        self.wait_log(r"=> bob@example\.test message rejected by rule")
        self.assertIn("(bob@example.test) Message rejected.", self.log())
        self.assertFalse(any(b"buy now" in m for m in stored(self.maildir, "bob/")))
        self.assertNotIn("notify to sender", self.log())


if __name__ == "__main__":
    unittest.main()
