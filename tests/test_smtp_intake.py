"""SMTP intake of the real ostelsrv: sessions over raw sockets, smtplib and swaks against a
JSON user database, a Maildir domain and the SQLite queue; one table of session cases and the
queued bytes of one message compared exactly."""
import base64
import json
import os
import re
import shutil
import smtplib
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import unittest

import harness
from test_json_userdb import put, user
from test_queue_stores import get_int

SOURCE = "0123456789abcdef0123456789abcdef"
UDB = "plugins|1|jsonFileUserDB"
MAILDIR = "plugins|2|maildirStorage"
QUEUE = "plugins|3|sqliteFilesSmtpQueue"
TRUSTED_IP = "127.0.0.2"  # the one address in FullallowedHosts
BAN_IP = "127.0.0.3"      # the address the ban test spends


class Client:
    """A raw SMTP client: sends exact bytes, reads whole replies."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=harness.DEADLINE,
                                             source_address=(source, 0) if source else None)
        self.f = self.sock.makefile("rb")

    def reply(self):
        """The lines of one reply (up to the line with a blank after the code); [] at EOF."""
        lines = []
        while True:
            line = self.f.readline()
            if not line:
                return lines
            lines.append(line.decode().rstrip("\r\n"))
            if len(line) < 4 or line[3:4] != b"-":
                return lines

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def starttls(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(self.sock)
        self.f = self.sock.makefile("rb")

    def close(self):
        self.f.close()
        self.sock.close()


class SmtpIntakeTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = harness.Server(debug=True,
                                        admin_password=getattr(cls, "admin_password", ""))
        db_path = cls.db_path = harness.with_sqlite_settings(s)
        harness.write_cert(s)
        cls.qdir = os.path.join(s.root, "queue")
        maildir = os.path.join(s.root, "maildir")
        udb_dir = os.path.join(s.root, "udb")
        os.makedirs(udb_dir, mode=0o700)
        data = {
            "Users": [user("u1", "bob@example.test", "bob pw"),
                      user("u2", "carol@example.test", "carol pw"),
                      user("u3", "boss@example.test", "boss pw")],
            "Groups": [{"Gid": "g1", "Name": "Team", "Email": "team@example.test",
                        "AlternateEmails": None, "MemberGroups": None,
                        "MemberUsers": ["u1", "u2"]},
                       {"Gid": "g2", "Name": "Masters", "Email": "masters@example.test",
                        "AlternateEmails": None, "MemberGroups": None, "MemberUsers": ["u3"]}],
            "Redirects": [{"Rid": "r1", "Email": "away@example.test", "Name": "away",
                           "Destinations": ["someone@foreign.test"]}],
        }
        with open(os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
            json.dump(data, f)
        db = sqlite3.connect(db_path)
        with db:
            put(db, "UserDBProviders", [SOURCE])
            for field, value in (("Name", "local"), ("MailDomain", "example.test"),
                                 ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON")):
                put(db, f"UserDBProviders|{SOURCE}|{field}", [value])
            put(db, f"UserDBProviders|{SOURCE}|UseInGal", [0], "bool_value")
            put(db, f"{UDB}|SourceIDs", [SOURCE])
            put(db, f"{UDB}|{SOURCE}|Dir", [udb_dir])
            put(db, f"{UDB}|{SOURCE}|MasterUsersGroup", ["Masters"])
            put(db, "MailStorages", ["example.test"])
            put(db, "MailStorages|example.test|PluginName", ["maildirStorage"])
            put(db, "MailStorages|example.test|PluginDesc", ["Maildir"])
            put(db, f"{MAILDIR}|mailDomains", ["example.test"])
            put(db, f"{MAILDIR}|example.test|MailDirRoot", [maildir])
            put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
            put(db, f"{QUEUE}|SMTPQueueDir", [cls.qdir])
            put(db, "ServerName", ["mx.example.test"])
            put(db, "FullallowedHosts", [TRUSTED_IP])
            put(db, "FailedAuthWhitelist", [])
            put(db, "MaxFailedAuthAttempts", [2], "int_value")
            put(db, "MsgSizeLimit", [1], "int_value")
            put(db, "AuthNeedTLS", [1], "bool_value")
            # The sender checks that look outside the session have tests of their own.
            for check in ("BlockSpfFailedSenders", "CheckGreylist", "CheckDnsbl"):
                put(db, check, [0], "bool_value")
            # Local copies stay in the queue for the checks of their bytes: the queue passes
            # hand them to an LMTP port where nothing listens, a failure they retry later.
            put(db, "LMTPDelivery", [1], "bool_value")
            put(db, "LMTPPort", [harness.free_port()], "int_value")
            # Local delivery goes to an LMTP port where nothing listens: every queue pass
            # fails for now and leaves the entries as they were queued, to be read here.
            put(db, "LMTPDelivery", [1], "bool_value")
            put(db, "LMTPHost", ["127.0.0.1"])
            put(db, "LMTPPort", [harness.free_port()], "int_value")
        db.close()
        cls.port = get_int(db_path, "SMTPListenPort")
        cls.sport = get_int(db_path, "SMTPSListenPort")
        s.start()
        try:
            # The access-list and console tests built on this server use its console too.
            s.wait_ports(cls.port, cls.sport, s.http_port)
        except RuntimeError:
            s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.proc.poll() is None
        log = cls.server.log()
        cls.server.close()
        if not alive:
            raise AssertionError("ostelsrv ended during the sessions:\n" + "\n".join(log[-30:]))

    def entries(self, message_id):
        """(recipient, stored bytes) of every queue entry of the message."""
        db = sqlite3.connect(f"file:{self.qdir}/meta/smtp_queue.sqlite3?mode=ro", uri=True)
        try:
            rows = db.execute("select rcpt_email, file_name from queue where message_id = ? "
                              "order by rcpt_email", (message_id,)).fetchall()
        finally:
            db.close()
        out = []
        for rcpt, name in rows:
            path = os.path.join(self.qdir, "spool", name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path, "rb") as f:
                out.append((rcpt, f.read()))
        return out

    def run_case(self, steps, source=None, tls=False):
        """steps: (bytes to send or None, regex the next reply must match, or None for the
        connection to be closed without a reply). Returns the last reply."""
        c = Client(self.sport if tls else self.port, source)
        if tls:
            c.starttls()
        try:
            self.assertEqual(c.reply(), ["220 mx.example.test ESMTP"])
            last = None
            for i, (data, want) in enumerate(steps):
                if data is not None:
                    c.send(data)
                if want is None:
                    self.assertEqual(c.reply(), [], f"step {i}")
                    continue
                last = c.reply()
                self.assertRegex("\n".join(last), want, f"step {i}: {data!r:.80}")
            return last
        finally:
            c.close()

    def test_session_cases(self):
        ok = r"^250 OK$"
        ehlo = [("EHLO client.test\r\n", r"^250-mx")]
        mail = ehlo + [("MAIL FROM:<sender@remote.test>\r\n", ok)]
        # 14 + 1023 * 1024 bytes; a last line of 1008 characters makes exactly 1 MiB.
        head, fill = "Subject: s\r\n\r\n", ("x" * 1022 + "\r\n") * 1023
        queued = r"^250 Mail queued with id: [0-9a-f]{32}@mx\.example\.test$"
        cases = {
            "helo then quit with a parameter": [
                ("HELO client.test\r\n", r"^250 mx\.example\.test$"),
                ("QUIT now\r\n", r"^221 Goodbye$"), (None, None)],
            "plain ehlo offers STARTTLS, no AUTH while TLS is required": [
                ("EHLO client.test\r\n", r"^250-mx\.example\.test\n250-8BITMIME\n250-SIZE 1048576\n"
                                         r"250-STARTTLS\n250-PIPELINING\n250 SMTPUTF8$")],
            "helo with a control character": [("HELO a\x01b\r\n", r"^500 Syntax error\.$")],
            "empty, blank and unknown lines; RSET starts the count again": [
                ("\r\n", r"^500 "), ("   \r\n", r"^500 "), ("RSET\r\n", ok),
                ("VRFY bob\r\n", r"^500 "), ("MAIL TO:<a@b.test>\r\n", r"^500 "),
                ("BDAT 10\r\n", r"^500 Syntax error\.$"),
                (None, r"^501 Too many syntax errors\.$"), (None, None)],
            "line length limit": [
                ("NOOP " + "x" * 4089 + "\r\n", ok),
                ("NOOP " + "x" * 4090 + "\r\n", r"^500 ")],
            "sequence errors leave the session open": [
                ("MAIL FROM:<a@remote.test>\r\n", r"^503 You need HELO/EHLO first\.$"),
                ("HELO c\r\n", r"^250 "),
                ("RCPT TO:<bob@example.test>\r\n", r"^503 You need MAIL FROM first\.$"),
                ("DATA\r\n", r"^503 Bad command sequence$"), ("NOOP\r\n", ok)],
            "recipients": mail + [
                ("RCPT TO:<someone@foreign.test>\r\n", r"^554 Not open relay$"),
                ("RCPT TO:<nobody@example.test>\r\n", r"^550 Unknown mailbox$"),
                ("RCPT TO:<away@example.test>\r\n", r"^550 Unknown mailbox$"),
                ("RCPT TO:' \"'\r\n", r"^501 Syntax: RCPT TO:<address>$"),
                ("RCPT TO:<a b@example.test>\r\n", r"^510 Bad address$"),
                ("rcpt  to : <Bob@Example.test> NOTIFY=NEVER\r\n", ok)],
            "local sender without login": [
                ("EHLO c\r\n", r"^250-"), ("MAIL FROM:<carol@example.test>\r\n", ok),
                ("RCPT TO:<bob@example.test>\r\n", ok),
                ("DATA\r\n", r"^550 Authentication required$"), (None, None)],
            "null sender to a foreign recipient": [
                ("EHLO c\r\n", r"^250-"), ("MAIL FROM:<>\r\n", ok),
                ("RCPT TO:<bob@example.test>\r\n", ok),
                ("RCPT TO:<x@foreign.test>\r\n", r"^554 ")],
            "null sender to local recipients is taken": [
                ("EHLO c\r\n", r"^250-"), ("MAIL FROM:<>\r\n", ok),
                ("RCPT TO:<team@example.test>\r\n", ok), ("DATA\r\n", r"^354 "),
                ("Subject: bounce\r\n\r\nbody\r\n.\r\n", queued), ("DATA\r\n", r"^503 Bad command sequence$")],
            "AUTH needs TLS": [("EHLO c\r\n", r"^250-"),
                               ("AUTH PLAIN AGJvYgBib2IgcHc=\r\n", r"^538 Encryption required$")],
            "message size: the limit is taken, one byte more is not":
                mail + [("RCPT TO:<bob@example.test>\r\n", ok), ("DATA\r\n", r"^354 "),
                        (head + fill + "x" * 1008 + "\r\n.\r\n", queued),
                        ("MAIL FROM:<a@remote.test> SIZE=99999999\r\n", ok),
                        ("RCPT TO:<bob@example.test>\r\n", ok), ("DATA\r\n", r"^354 "),
                        (head + fill + "x" * 1009 + "\r\n.\r\n",
                         r"^523 Message size limit exceeded\.$"), (None, None)],
            "too long a data line": mail + [
                ("RCPT TO:<bob@example.test>\r\n", ok), ("DATA\r\n", r"^354 "),
                ("y" * 5000 + "\r\n", r"^500 line too big$"), (None, None)],
            "STARTTLS on the implicit-TLS port": [
                ("EHLO c\r\n", r"^250-mx\.example\.test\n250-8BITMIME\n250-SIZE 1048576\n"
                               r"250-AUTH (PLAIN LOGIN|LOGIN PLAIN)\n250-PIPELINING\n250 SMTPUTF8$"),
                ("STARTTLS\r\n", r"^554 TLS already active$")],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                self.run_case(steps, tls=name.endswith("implicit-TLS port"))
        with self.subTest("null sender from a trusted host to a foreign domain"):
            self.run_case([("EHLO c\r\n", r"^250-"), ("MAIL FROM:<>\r\n", ok),
                           ("RCPT TO:<x@foreign.test>\r\n", ok),
                           ("DATA\r\n", r"^510 Empty sender address not allowed$"), (None, None)],
                          source=TRUSTED_IP)

    def test_size_limit_too_large_for_bytes_reads_bounded(self):
        db = sqlite3.connect(self.db_path)
        try:
            with db:
                put(db, "MsgSizeLimit", [1 << 44], "int_value")  # 2^64 bytes
            ok = r"^250 OK$"
            self.run_case([("EHLO c\r\n", r"\n250-SIZE 9223372036853727232\n"),
                           ("MAIL FROM:<a@remote.test>\r\n", ok),
                           ("RCPT TO:<bob@example.test>\r\n", ok), ("DATA\r\n", r"^354 "),
                           ("Subject: s\r\n\r\nx\r\n.\r\n", r"^250 Mail queued")])
        finally:
            with db:
                put(db, "MsgSizeLimit", [1], "int_value")
            db.close()

    def test_setting_saved_during_a_session_is_read_by_its_next_transaction(self):
        """A transaction reads each setting once; what is saved meanwhile (here the local
        domains, emptied and put back) is read by the session's next transaction."""
        ok, relay = r"^250 OK$", r"^554 Not open relay$"
        c = Client(self.port)
        db = sqlite3.connect(self.db_path)
        try:
            self.assertEqual(c.reply(), ["220 mx.example.test ESMTP"])
            for data, want, domains in [
                    ("EHLO c\r\n", r"^250-", None),
                    ("MAIL FROM:<a@remote.test>\r\n", ok, None),
                    ("RCPT TO:<bob@example.test>\r\n", ok, []),
                    ("RSET\r\n", ok, None), ("MAIL FROM:<a@remote.test>\r\n", ok, None),
                    ("RCPT TO:<bob@example.test>\r\n", relay, ["example.test"]),
                    ("RSET\r\n", ok, None), ("MAIL FROM:<a@remote.test>\r\n", ok, None),
                    ("RCPT TO:<bob@example.test>\r\n", ok, None)]:
                c.send(data)
                self.assertRegex("\n".join(c.reply()), want, data)
                if domains is not None:
                    with db:
                        put(db, "MailStorages", domains)
        finally:
            with db:
                put(db, "MailStorages", ["example.test"])
            db.close()
            c.close()

    def test_trace_field_holds_client_words_safely(self):
        """What the client wrote stays inside its comment or address in the Received field,
        and no line of it passes 998 characters."""
        cases = [
            ("a) by trusted.example (x", "s@remote.test",
             rb"Received: from \[127\.0\.0\.1\] \(helo=a\\\) by trusted\.example \\\(x\)\r\n"
             rb"\tby mx\.example\.test "),
            # The longest local part a path may have; a longer one is refused at MAIL.
            ("h" * 4000, "l" * 64 + "@remote.test",
             rb"Received: from \[127\.0\.0\.1\] \(helo=h+\.\.\.\)\r\n.*"
             rb"\t\(envelope-from <l{64}@remote\.test>\)\r\n"),
        ]
        for helo, sender, trace in cases:
            with self.subTest(helo=helo[:30]):
                reply = self.run_case([
                    (f"EHLO {helo}\r\n", r"^250-"), (f"MAIL FROM:<{sender}>\r\n", r"^250 "),
                    ("RCPT TO:<bob@example.test>\r\n", r"^250 "), ("DATA\r\n", r"^354 "),
                    ("Subject: s\r\n\r\nx\r\n.\r\n", r"^250 Mail queued")])
                (_, data), = self.entries(reply[0].rsplit(" ", 1)[1])
                self.assertRegex(data, b"(?s)^" + trace)
                header = data.split(b"\r\n\r\n", 1)[0]
                self.assertLessEqual(max(map(len, header.split(b"\r\n"))), 998)

    def test_paths_over_the_rfc_5321_limits_are_refused(self):
        """A local part over 64 octets or a path over 256 (with its angle brackets) gets 501
        at MAIL and at RCPT, and the session goes on; the trusted address relays, so every
        path within the limits is taken."""
        def domain(size):  # labels of at most 63 octets, size octets in all
            labels, left = [], size
            while left > 0:
                n = min(63, left if left <= 63 else left - 2)
                labels.append("d" * n)
                left -= n + 1
            return ".".join(labels)

        within = "l" * 64 + "@" + domain(254 - 65)
        cases = [("local part of 64", "a" * 64 + "@remote.test", 250),
                 ("local part of 65", "a" * 65 + "@remote.test", 501),
                 ("path of 256", within, 250),
                 ("path of 257", within + "d", 501),
                 ("local part of 4000", "a" * 4000 + "@remote.test", 501)]
        self.assertEqual(len(f"<{within}>"), 256)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10,
                          source_address=(TRUSTED_IP, 0)) as s:
            s.ehlo("client.test")
            for what, address, code in cases:
                with self.subTest(what, command="MAIL"):
                    got = s.mail(address)
                    self.assertEqual(got[0], code, got)
                    if code == 501:
                        self.assertEqual(got[1], b"Path too long")
                    s.rset()
                with self.subTest(what, command="RCPT"):
                    self.assertEqual(s.mail("sender@remote.test")[0], 250)
                    got = s.rcpt(address)
                    self.assertEqual(got[0], code, got)
                    s.rset()
            self.assertEqual(s.noop()[0], 250)

    def test_starttls_drops_pipelined_bytes_and_resets(self):
        c = Client(self.port)
        try:
            c.reply()
            c.send("EHLO c\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<bob@example.test>\r\n")
            for _ in range(3):
                self.assertRegex(c.reply()[-1], r"^250 ")
            c.send("STARTTLS\r\nNOOP\r\n")
            self.assertEqual(c.reply(), ["220 Ready to start TLS"])
            c.starttls()
            c.send("MAIL FROM:<a@remote.test>\r\n")
            # The NOOP sent in the clear is gone, and so is the EHLO.
            self.assertEqual(c.reply(), ["503 You need HELO/EHLO first."])
            c.send("EHLO c\r\n")
            self.assertIn("250-AUTH", "\n".join(c.reply()))
            c.send("MAIL FROM:<a@remote.test>\r\nDATA\r\n")
            self.assertEqual(c.reply(), ["250 OK"])
            self.assertEqual(c.reply(), ["503 Bad command sequence"])
        finally:
            c.close()

    def test_queued_bytes_and_end_of_data_forms(self):
        c = Client(self.port)
        try:
            c.reply()
            for line in ("EHLO client.test", "MAIL FROM:<Sender@Remote.test>",
                         "RCPT TO:<team@example.test>", "RCPT TO:<bob@example.test>"):
                c.send(line + "\r\n")
                self.assertRegex(c.reply()[-1], r"^250 ")
            c.send("DATA\r\n")
            self.assertEqual(c.reply(), ['354 Enter mail, end with "." on a line by itself'])
            c.send(b"X-Ostel-Smart-Host: evil.test\r\n"
                   b"Subject: hi\r\n"
                   b"X-Blacklisted-At: x\r\n \r\n\tfolded\r\n"
                   b"\r\n"
                   b"bare lf\n.\n"
                   b". \r\n"
                   b"..\r\n"
                   b".x\r\n"
                   b"X-Ostel-Moderated-Msg-Sender: body line stays\r\n"
                   b".\r\n")
            reply = c.reply()
            m = re.fullmatch(r"250 Mail queued with id: ([0-9a-f]{32}@mx\.example\.test)", reply[0])
            self.assertTrue(m, reply)
        finally:
            c.close()
        body = (b"Subject: hi\r\n"
                b"\r\n"
                b"bare lf\r\n"
                b"\r\n"
                b" \r\n"
                b".\r\n"
                b"x\r\n"
                b"X-Ostel-Moderated-Msg-Sender: body line stays\r\n")
        entries = self.entries(m.group(1))
        self.assertEqual([r for r, _ in entries], ["bob@example.test", "carol@example.test"])
        for rcpt, data in entries:
            date = re.search(rb"\tfor [^;]*; ([^\r]*)\r\n", data).group(1)
            self.assertRegex(date, rb"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
            self.assertEqual(data, (
                f"Received: from [127.0.0.1] (helo=client.test)\r\n"
                f"\tby mx.example.test (Ostel mail server) with ESMTP\r\n"
                f"\t(envelope-from <sender@remote.test>)\r\n\tid {m.group(1)}\r\n"
                f"\tfor {rcpt}; ").encode() + date + b"\r\n"
                b"X-Ostel-Smart-Host: \r\nX-Ostel-Moderated-Msg-Sender: \r\n" + body)

    def test_auth(self):
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        with self.subTest("PLAIN after STARTTLS, then send as own address"):
            with smtplib.SMTP("127.0.0.1", self.port, timeout=harness.DEADLINE) as s:
                s.starttls(context=tls)
                s.login("bob@example.test", "bob pw")  # smtplib tries PLAIN first
                code, _ = s.docmd("AUTH", "PLAIN")
                self.assertEqual(code, 503)
                refused = s.sendmail("bob@example.test", ["x@foreign.test"], b"Subject: x\r\n\r\nx\r\n")
                self.assertEqual(refused, {})
        with self.subTest("LOGIN over implicit TLS; another user's address is refused"):
            with smtplib.SMTP_SSL("127.0.0.1", self.sport, timeout=harness.DEADLINE,
                                  context=tls) as s:
                s.ehlo()
                s.user, s.password = "carol@example.test", "carol pw"
                code, msg = s.auth("LOGIN", s.auth_login, initial_response_ok=False)
                self.assertEqual((code, msg), (235, b"Authentication successful"))
                s.mail("bob@example.test")
                s.rcpt("x@foreign.test")
                code, msg = s.docmd("DATA")
                self.assertEqual((code, msg), (550, b"You (carol@example.test) can't send from bob@example.test"))
        b64 = lambda t: base64.b64encode(t.encode()).decode()
        # The authorisation identity "~~~" puts "+" into the standard form, "-" into the other.
        plain = b64("~~~\0bob@example.test\0bob pw")
        self.assertIn("+", plain)
        for name, exchange, journal in (
                ("LOGIN asks for the name despite an initial response",
                 [("AUTH LOGIN " + b64("bob@example.test"), "334 VXNlcm5hbWU6"),
                  (b64("bob@example.test"), "334 UGFzc3dvcmQ6"),
                  (b64("bob pw"), "235 Authentication successful")],
                 r"User \(bob@example\.test\) logged in"),
                ("PLAIN in the URL-safe alphabet",
                 [("AUTH PLAIN " + plain.replace("+", "-").replace("/", "_"),
                   "235 Authentication successful")], None),
                ("a master user opens a mailbox",
                 [("AUTH PLAIN", "334"),
                  (b64("\0carol@example.test*boss@example.test\0boss pw"),
                   "235 Authentication successful"), ("AUTH PLAIN x", "503 Already authenticated.")],
                 r"Master-user \(boss@example\.test\) logged in to mailbox "
                 r"\(carol@example\.test\) from host \(127\.0\.0\.1\)")):
            with self.subTest(name):
                c = Client(self.sport)
                c.starttls()
                try:
                    c.reply()
                    c.send("HELO c\r\n")
                    c.reply()
                    for line, want in exchange:
                        c.send(line + "\r\n")
                        self.assertEqual(c.reply(), [want])
                finally:
                    c.close()
                if journal:
                    self.assertTrue(self.server.wait_log(journal), self.server.log()[-5:])
        with self.subTest("a lone asterisk and a wrong password end the session"):
            for first, second, want in (
                    ("AUTH PLAIN", "*", "535 Incorrect authentication data"),
                    ("AUTH PLAIN AGJvYgB3cm9uZw==", None, "535 Incorrect authentication data"),
                    ("AUTH CRAM-MD5", None, "504 CRAM-MD5 authentication mechanism not supported"),
                    ("AUTH PLAIN a b", None, "500 Syntax error.")):
                c = Client(self.sport)
                c.starttls()
                try:
                    c.reply()
                    c.send("EHLO c\r\n" + first + "\r\n")
                    c.reply()
                    if second is not None:
                        self.assertEqual(c.reply(), ["334"])
                        c.send(second + "\r\n")
                    self.assertEqual(c.reply(), [want])
                    if want.startswith("535"):
                        self.assertEqual(c.reply(), [])
                finally:
                    c.close()
        with self.subTest("the failure that reaches the threshold bans"):
            replies = []
            for _ in range(2):
                c = Client(self.sport, BAN_IP)
                c.starttls()
                try:
                    c.reply()
                    c.send("EHLO c\r\nAUTH PLAIN AGJvYgB3cm9uZw==\r\n")
                    c.reply()
                    replies.append(c.reply())
                    self.assertEqual(c.reply(), [])
                finally:
                    c.close()
            self.assertEqual(replies, [["535 Incorrect authentication data"],
                                       ["535 Incorrect authentication data. You have banned."]])

    def test_swaks_sends_with_login(self):
        if not shutil.which("swaks") or subprocess.run(["perl", "-MNet::SSLeay", "-e", "1"],
                                                       capture_output=True).returncode:
            self.skipTest("no swaks with TLS")
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.port}", "--tls",
                            "--auth", "LOGIN", "--auth-user", "bob@example.test",
                            "--auth-password", "bob pw", "--from", "bob@example.test",
                            "--to", "carol@example.test", "--body", "hello"],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"<~  250 Mail queued with id: (\S+)", r.stdout)
        self.assertTrue(m, r.stdout)
        (rcpt, data), = self.entries(m.group(1))
        self.assertEqual(rcpt, "carol@example.test")
        self.assertIn(b"\r\n\r\nhello\r\n", data)
        self.assertTrue(self.server.wait_log(r"User \(bob@example\.test\) logged in from host "
                                             r"\(127\.0\.0\.1\)"))


if __name__ == "__main__":
    unittest.main()
