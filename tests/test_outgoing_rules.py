"""Outgoing rules, moderation and address rules through the real ostelsrv: rules of a Maildir
domain with JSON users, mail sent with authenticated swaks and smtplib, results read back
with imaplib."""
import email
import email.policy
import imaplib
import json
import os
import re
import smtplib
import sqlite3
import subprocess
import unittest

import harness
from test_json_userdb import put, user
from test_queue_delivery import SOURCE, mail_server, stored, wait_for
from test_queue_stores import get_int


def rule(name, conditions, actions, op="and"):
    return {"Name": name, "Disabled": False, "Condition": {"Op": op, "Conditions": conditions},
            "Action": {"Actions": actions}}


def save_outgoing_rules(maildir, rules):
    """The domain's rule list, as the storage keeps it."""
    d = os.path.join(maildir, "example.test")
    os.makedirs(d, mode=0o750, exist_ok=True)
    with open(os.path.join(d, "ostel_outgoing_rules.json"), "w") as f:
        json.dump(rules, f)


def add_moderator(server):
    """dan@example.test joins bob and carol in the JSON user database."""
    path = os.path.join(server.root, "udb", f"jsonUserDB_{SOURCE}.gob")
    with open(path) as f:
        db = json.load(f)
    db["Users"].append(user("u3", "dan@example.test", "dan pw"))
    with open(path, "w") as f:
        json.dump(db, f)


def swaks(port, login, to, subject, body="hello", sender=None):
    args = ["swaks", "--server", f"127.0.0.1:{port}", "--from", sender or login, "--to", to,
            "--header", f"Subject: {subject}", "--body", body]
    if login:
        args += ["--auth", "PLAIN", "--auth-user", login,
                 "--auth-password", login.split("@")[0] + " pw"]
    return subprocess.run(args, capture_output=True, text=True, timeout=harness.DEADLINE)


def inbox(imap_port, address):
    """Every message of the user's INBOX, parsed."""
    imap = imaplib.IMAP4("127.0.0.1", imap_port)
    try:
        imap.login(address, address.split("@")[0] + " pw")
        imap.select("INBOX")
        _, nums = imap.search(None, "ALL")
        out = []
        for n in nums[0].split():
            _, data = imap.fetch(n, "(BODY.PEEK[])")
            out.append(email.message_from_bytes(data[0][1], policy=email.policy.default))
        return out
    finally:
        imap.logout()


class OutgoingRulesTest(harness.TestCase):
    def start(self, settings=()):
        s, db_path, maildir = mail_server(settings=settings)
        self.addCleanup(s.close)
        self.server, self.db_path, self.maildir = s, db_path, maildir
        self.port = get_int(db_path, "SMTPListenPort")
        self.imap_port = get_int(db_path, "IMAPListenPort")

    def wait_stored(self, local_part, n=1):
        self.assertTrue(wait_for(lambda: len(stored(self.maildir, local_part)) >= n),
                        "\n".join(self.server.log()))

    def hold_for_moderation(self):
        """Bob's mail to carol held for the moderator dan; what dan received."""
        self.start()
        add_moderator(self.server)
        save_outgoing_rules(self.maildir, [rule("hold bob", [["from", "==", "bob@example.test"]],
                                                [["premoderation", "dan@example.test"]])])
        r = swaks(self.port, "bob@example.test", "carol@example.test", "Budget")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_stored("dan")
        return inbox(self.imap_port, "dan@example.test")

    def test_moderation_cycle(self):
        held = self.hold_for_moderation()
        self.assertEqual(len(held), 1)
        m = re.fullmatch(r"Budget \[OSTEL-MODERATION-ID: (\d+)\]", held[0]["Subject"])
        self.assertTrue(m, held[0]["Subject"])
        self.assertEqual(stored(self.maildir, "carol"), [])

        # The moderator sends it on with the tag.
        r = swaks(self.port, "dan@example.test", "carol@example.test", held[0]["Subject"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_stored("carol")
        final = inbox(self.imap_port, "carol@example.test")
        self.assertEqual(len(final), 1)
        self.assertEqual(final[0]["From"], "bob@example.test")
        self.assertEqual(final[0]["Subject"], "Budget")
        self.assertNotIn("X-Ostel-Moderated-Msg-Sender", final[0])

        # The record went with the release: the same tag again has nothing to release.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=harness.DEADLINE) as c:
            c.login("dan@example.test", "dan pw")
            with self.assertRaises(smtplib.SMTPServerDisconnected):
                c.sendmail("dan@example.test", ["carol@example.test"],
                           f"Subject: Budget [ostel-moderation-id: {m.group(1)}]\r\n\r\nx\r\n")

    def test_release_answered_once_queued_when_its_record_stays(self):
        """A release is queued before its moderation record is deleted: a failing delete
        cannot turn the answer into a 4xx, on which the client would send it again."""
        subject = self.hold_for_moderation()[0]["Subject"]
        queue = sqlite3.connect(os.path.join(self.server.root, "queue", "meta", "smtp_queue.sqlite3"))
        with queue:
            queue.execute("create trigger keep_records before delete on moderated_messages "
                          "begin select raise(abort, 'record kept by the test'); end")
        queue.close()

        r = swaks(self.port, "dan@example.test", "carol@example.test", subject)
        self.assertRegex(r.stdout, r"\n<-  250 Mail queued with id: ")
        self.wait_stored("carol")
        self.assertEqual(len(inbox(self.imap_port, "carol@example.test")), 1)
        self.assertTrue(self.server.wait_log("record kept by the test"))

    def test_reject_external_with_response(self):
        self.start()
        save_outgoing_rules(self.maildir, [
            rule("stay inside", [["all"]], [["reject_external"],
                                            ["send_response", "Outside mail is blocked"]]),
            rule("off", [["to", "?", "x"]], [["reject_any"]]) | {"Disabled": True},
        ])
        r = swaks(self.port, "bob@example.test", "carol@example.test,far@outside.test", "Plans")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_stored("carol")
        self.wait_stored("bob")
        notice = inbox(self.imap_port, "bob@example.test")
        self.assertEqual(len(notice), 1)
        self.assertEqual(notice[0]["From"], "bob@example.test")
        self.assertEqual(notice[0]["Subject"], "Outside mail is blocked")
        text = notice[0].get_content()
        self.assertIn("Outside mail is blocked\n\nID письма: ", text)
        self.assertIn("Тема: Plans\nОтправитель: bob@example.test\n", text)
        # The session says the blocked recipient before the message queued.
        self.assertTrue(self.server.wait_log(
            r"Message queued\. Message ID: \S+, From: bob@example.test, "
            r"Helo: \S+, IP: 127\.0\.0\.1, To: carol@example.test$"), self.server.log())
        self.assertTrue(self.server.wait_log(re.escape("<= delivery-daemon@example.test")),
                        self.server.log())
        log = "\n".join(self.server.log())
        self.assertEqual(log.count("Recipient blocked by outgoing rules. Recipient: far@outside.test, "
                                   "Rule: stay inside, Reason: external"), 1, log)

        # A rule that cannot be built refuses every message for now.
        save_outgoing_rules(self.maildir, [rule("broken", [["to", "=~", "x"]], [["reject_any"]])])
        r = swaks(self.port, "bob@example.test", "carol@example.test", "Again")
        self.assertIn("451 Service is currently unavailable", r.stdout)

    def test_auto_reply_queued_only_after_its_message(self):
        """A message that cannot be queued is answered 451 and gets no auto-reply, so its
        retry gets exactly one; a reply that cannot be queued leaves the message accepted."""
        self.start()
        save_outgoing_rules(self.maildir, [rule("stay inside", [["all"]], [
            ["reject_external"], ["send_response", "Outside mail is blocked"]])])
        to = "carol@example.test,far@outside.test"
        queue = sqlite3.connect(os.path.join(self.server.root, "queue", "meta", "smtp_queue.sqlite3"))
        self.addCleanup(queue.close)

        def refuse_copies_from(sender):
            with queue:
                queue.execute("drop trigger if exists refuse")
                if sender:
                    queue.execute(f"create trigger refuse before insert on queue when "
                                  f"new.sender_email = '{sender}' "
                                  f"begin select raise(abort, 'refused by the test'); end")

        def settled(bob_replies, carol_messages):
            self.assertTrue(wait_for(
                lambda: len(stored(self.maildir, "carol")) >= carol_messages and
                len(stored(self.maildir, "bob")) >= bob_replies and
                queue.execute("select count(*) from queue").fetchone()[0] == 0),
                "\n".join(self.server.log()))
            self.assertEqual((len(stored(self.maildir, "bob")), len(stored(self.maildir, "carol"))),
                             (bob_replies, carol_messages))

        refuse_copies_from("bob@example.test")
        r = swaks(self.port, "bob@example.test", to, "First try")
        self.assertIn("451 Service is currently unavailable", r.stdout)
        self.assertEqual(queue.execute("select count(*) from queue").fetchone()[0], 0)
        refuse_copies_from(None)
        r = swaks(self.port, "bob@example.test", to, "Second try")
        self.assertRegex(r.stdout, r"\n<-  250 Mail queued with id: ")
        settled(bob_replies=1, carol_messages=1)

        refuse_copies_from("delivery-daemon@example.test")
        r = swaks(self.port, "bob@example.test", to, "Reply refused")
        self.assertRegex(r.stdout, r"\n<-  250 Mail queued with id: ")
        settled(bob_replies=1, carol_messages=2)
        self.assertTrue(self.server.wait_log("Add response message to queue failed with error"))

    def test_address_rule_rewrites_recipient_domain(self):
        rules = [rule("old domain", [["all"]],
                      [["transform_to_address", "*@(old.test) => example.test"]])]
        self.start(settings=[("AddressRules", [json.dumps(rules)])])
        r = swaks(self.port, None, "carol@old.test", "Moved", sender="ext@outside.test")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_stored("carol")
        got = inbox(self.imap_port, "carol@example.test")
        self.assertEqual([m["Subject"] for m in got], ["Moved"])

        # A setting that does not decode refuses every message until it is mended.
        db = sqlite3.connect(self.db_path)
        with db:
            put(db, "AddressRules", ["[{"])
        db.close()
        r = swaks(self.port, None, "carol@example.test", "Refused", sender="ext@outside.test")
        self.assertIn("451 Service is currently unavailable. Please try again later", r.stdout)


if __name__ == "__main__":
    unittest.main()
