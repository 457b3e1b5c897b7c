"""Invitations of calendar events through the real ostelsrv with the SQLite queue: an
organizer of the PostgreSQL domain stores an event over CalDAV, the attendees of that domain
and of the Maildir domain read the invitation over IMAP and answer it with swaks to the
calendar sender address; the answers show over CalDAV. Without a queue store the event is
stored and the request fails."""
import base64
import email
import email.header
import email.policy
import imaplib
import os
import re

import sqlite3
import subprocess
import tempfile
import unittest

import icalendar

import harness
from test_dav_events import CAL, add_queue, unfolded
from test_dav_service import ANN, BOB, DAN, DavPgCase, setting_in
from test_json_userdb import put
from test_pg_storage import DOMAIN, PW, psql
from test_queue_delivery import wait_for

SENDER = f"calendars@{DOMAIN}"
EVE = f"eve@{DOMAIN}"
TITLE = "Планёрка\\, второй этаж"
B64 = rb"[A-Za-z0-9+/=\r\n]*?"
# The invitation from its Date field on (the queue puts its own fields before it).
FORM = re.compile(
    rb"Date: (?P<date>\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})\r\n"
    rb"From: (?P<from>[^\r\n]*)\r\nTo: (?P<to>[^\r\n]*)\r\nSubject:  (?P<subject>[^\r\n]*)\r\n"
    rb"MIME-Version: 1.0\r\n"
    rb"Content-Type: multipart/mixed; boundary=(?P<b1>[0-9a-f]{60})\r\n"
    # The queue gives a message without one a Message-ID of the queue entry.
    rb"Message-ID: <(?P<mid>[0-9a-f]{32}@[^>\r\n]+)>\r\n\r\n"
    rb"--(?P=b1)\r\nContent-Type: multipart/alternative; boundary=(?P<b2>[0-9a-f]{60})\r\n\r\n"
    rb"--(?P=b2)\r\nContent-Type: text/plain; charset=utf-8\r\n"
    rb"Content-Transfer-Encoding: base64\r\n\r\n\r\n"
    rb"--(?P=b2)\r\nContent-Type:text/calendar; charset=utf-8; method=REQUEST\r\n"
    rb"Content-Transfer-Encoding: base64\r\n\r\n(?P<cal>" + B64 + rb")\r\n--(?P=b2)--\r\n"
    rb"--(?P=b1)\r\nContent-Type: application/ics; name=\"invite.ics\"\r\n"
    rb"Content-Disposition: attachment; filename=\"invite.ics\"\r\n"
    rb"Content-Transfer-Encoding: base64\r\n\r\n(?P<ics>" + B64 + rb")\r\n--(?P=b1)--\r\n",
    re.S)


def event(uid, *lines, method=None):
    """A calendar of one event; lines go into the event."""
    head = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN"]
    if method:
        head.append(f"METHOD:{method}")
    return "\r\n".join(head + ["BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20250101T000000Z",
                               "DTSTART:20250115T100000Z", *lines, "END:VEVENT",
                               "END:VCALENDAR", ""])


class InvitationCase(DavPgCase):
    QUEUE = True

    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        if cls.QUEUE:
            add_queue(db, cls.server.root)
        cls.smtp_port = setting_in(db, "SMTPListenPort")

    def put(self, who, cal, uid, *lines, method=None):
        path = f"/caldav/{who}/calendars/{cal}/{uid}.ics"
        return self.dav("PUT", path, who=who, headers=CAL, body=event(uid, *lines, method=method))

    def log(self):
        return "\n".join(self.server.log())

    def inbox(self, who):
        """Every message in who's INBOX, oldest first."""
        with imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE) as m:
            m.login(who, PW)
            n = int(m.select("INBOX", readonly=True)[1][0])
            if not n:
                return []
            _, data = m.fetch(f"1:{n}", "(BODY.PEEK[])")
            return [d[1] for d in data if isinstance(d, tuple)]

    def wait_inbox(self, who, n):
        got = wait_for(lambda: len(self.inbox(who)) >= n)
        self.assertTrue(got, self.log())
        return self.inbox(who)


class InvitationTest(InvitationCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The answers come by mail.
        cls.server.wait_ports(cls.smtp_port)
        with imaplib.IMAP4("127.0.0.1", cls.imap_port, timeout=harness.DEADLINE) as m:
            m.login(EVE, PW)

    def invitation(self, raw, to):
        """The calendar of an invitation, after its form is checked."""
        m = FORM.search(raw)
        self.assertIsNotNone(m, raw)
        self.assertTrue(raw.endswith(m.group(0)))
        self.assertEqual(m.group("from").decode(), SENDER)
        self.assertEqual(set(m.group("to").decode().split(",")), set(to))
        self.assertNotEqual(m.group("b1"), m.group("b2"))
        words = m.group("subject").split(b" ")
        for w in words:
            self.assertRegex(w, rb"^=\?utf-8\?b\?[A-Za-z0-9+/=]+\?=$")
            self.assertLessEqual(len(w), 75)
        subject = "".join(t.decode(cs) for t, cs in email.header.decode_header(
            m.group("subject").decode()))
        self.assertEqual(subject, "Приглашение: " + TITLE)
        self.assertEqual(m.group("cal"), m.group("ics"))
        lines = m.group("cal").split(b"\r\n")
        self.assertTrue(all(len(l) == 76 for l in lines[:-1]) and 0 < len(lines[-1]) <= 76, lines)
        text = base64.b64decode(m.group("cal"))

        msg = email.message_from_bytes(raw, policy=email.policy.default)
        parts = [(p.get_content_type(), p.get_filename()) for p in msg.walk()]
        self.assertEqual(parts, [("multipart/mixed", None), ("multipart/alternative", None),
                                 ("text/plain", None), ("text/calendar", None),
                                 ("application/ics", "invite.ics")])
        plain, calendar, attached = [p for p in msg.walk() if not p.is_multipart()]
        self.assertEqual(plain.get_content(), "")
        self.assertEqual(calendar.get_param("method"), "REQUEST")
        self.assertEqual(attached.get_content(), text)
        return icalendar.Calendar.from_ical(text)

    def attendees(self, cal):
        ev = cal.walk("VEVENT")[0]
        got = ev.get("ATTENDEE", [])
        got = got if isinstance(got, list) else [got]
        return {str(a).lower(): a.params.get("PARTSTAT") for a in got}

    def reply(self, sender, calendar=None, rcpt=SENDER):
        """sender answers by mail (logged in), the calendar as an .ics attachment."""
        cmd = ["swaks", "--server", f"127.0.0.1:{self.smtp_port}", "--from", sender, "--to", rcpt,
               "--auth", "PLAIN", "--auth-user", sender, "--auth-password", PW,
               "--header", "Subject: answer", "--body", "see the calendar"]
        if calendar is not None:
            with tempfile.NamedTemporaryFile("w", suffix=".ics", delete=False) as f:
                f.write(calendar)
            self.addCleanup(os.unlink, f.name)
            cmd += ["--attach-type", "text/calendar", "--attach-name", "reply.ics",
                    "--attach", "@" + f.name]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def answered(self, n):
        """Waits until n mails to the calendar sender are settled."""
        ok = wait_for(lambda: len(re.findall(
            rf"=> {re.escape(SENDER)} receive calendar event reply OK", self.log())) >= n)
        self.assertTrue(ok, self.log())

    def get(self, path, who=BOB):
        st, h, body = self.dav("GET", path, who=who)
        self.assertEqual(st, 200, body)
        return h["etag"], unfolded(body)

    def test_invite_answer_and_status_change(self):
        uid = "inv-1"
        path = f"/caldav/{BOB}/calendars/{self.bob_cal}/{uid}.ics"
        lines = ("DTEND:20250115T110000Z", f"SUMMARY:{TITLE}",
                 f"ORGANIZER:mailto:{BOB}", f"ATTENDEE:mailto:{BOB}",
                 f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{ANN}",
                 f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{DAN.upper()}",
                 "ATTENDEE:mailto:Two <two@x.test>, three@x.test",
                 "ATTENDEE:mailto:four@x.test,five@x.test")
        st, _, body = self.put(BOB, self.bob_cal, uid, *lines, method="PUBLISH")
        self.assertEqual(st, 201, body)
        everybody = {f"mailto:{BOB}": "ACCEPTED", f"mailto:{ANN}": "NEEDS-ACTION",
                     f"mailto:{DAN}": "NEEDS-ACTION"}
        for who in (ANN, DAN):
            with self.subTest(attendee=who):
                cal = self.invitation(self.wait_inbox(who, 1)[0], [ANN, DAN])
                self.assertEqual(cal["METHOD"], "REQUEST")
                self.assertEqual(self.attendees(cal), everybody)
        # The stored event keeps its own method; the organizer got nothing.
        self.assertIn("METHOD:PUBLISH\r\n", self.get(path)[1])
        self.assertEqual(self.inbox(BOB), [])
        self.assertNotIn("two@x.test", self.log())
        self.assertNotIn("five@x.test", self.log())

        # The same text again by the organizer mails nobody.
        self.assertEqual(self.put(BOB, self.bob_cal, uid, *lines, method="PUBLISH")[0], 201)

        # Answers by mail: from outside and from the calendar domain alike.
        tag = self.get(path)[0]
        answer = lambda who, state, method="REPLY", u=uid: event(
            u, f"ORGANIZER:mailto:{BOB}", f"ATTENDEE;PARTSTAT={state}:mailto:{who}", method=method)
        self.reply(DAN, answer(DAN, "ACCEPTED"))
        self.reply(ANN, answer(ANN, "TENTATIVE"))
        self.answered(2)
        new_tag, text = self.get(path)
        self.assertNotEqual(new_tag, tag)
        self.assertIn(f"PARTSTAT=ACCEPTED:mailto:{DAN}\r\n", text)
        self.assertIn(f"PARTSTAT=TENTATIVE:mailto:{ANN}\r\n", text)

        # Nothing else changes anything, and each mail is settled: no bounce, no retry.
        ignored = [
            ("request", DAN, answer(DAN, "DECLINED", method="REQUEST")),
            ("unknown uid", DAN, answer(DAN, "DECLINED", u="nothing-here")),
            ("not listed, calendar domain", EVE, answer(EVE, "ACCEPTED")),
            ("another's line", EVE, answer(DAN, "DECLINED")),
            ("no calendar part", DAN, None),
        ]
        for name, who, cal in ignored:
            with self.subTest(name=name):
                before = self.log().count("calendar mail from")
                self.reply(who, cal)
                ok = wait_for(lambda: self.log().count("calendar mail from") > before)
                self.assertTrue(ok, self.log())
        self.answered(2 + len(ignored))
        self.assertEqual(self.get(path)[0], new_tag)
        self.assertEqual(psql(self.db, "select count(*) from cals_objects where cal_id = 0"), "0")
        self.assertEqual(psql(self.db, "select attendee || ':' || partstat from "
                              f"cals_objects_attendees where object_uid = '{uid}' order by 1"),
                         f"{ANN}:TENTATIVE\n{BOB}:ACCEPTED\n{DAN}:ACCEPTED")
        self.assertNotIn("local deliver FAIL", self.log())
        queue = sqlite3.connect(os.path.join(self.server.root, "queue", "meta",
                                             "smtp_queue.sqlite3"))
        self.addCleanup(queue.close)
        self.assertTrue(wait_for(lambda: queue.execute("select count(*) from queue")
                                 .fetchone()[0] == 0), self.log())
        self.assertEqual(len(self.inbox(DAN)), 1)
        self.assertEqual(len(self.inbox(EVE)), 0)

        # Ann keeps her copy (a new event to her calendar: everybody else is told), then
        # changes her own answer alone: only the attendee of the other domain is told.
        ann_lines = [l for l in lines if not l.startswith("ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:"
                                                          + ANN)]
        self.assertEqual(self.put(ANN, self.ann_cal, uid, *ann_lines,
                                  f"ATTENDEE;PARTSTAT=TENTATIVE:mailto:{ANN}")[0], 201)
        self.wait_inbox(BOB, 1)
        self.wait_inbox(DAN, 2)
        self.assertEqual(self.put(ANN, self.ann_cal, uid, *ann_lines,
                                  f"ATTENDEE;PARTSTAT=DECLINED:mailto:{ANN}")[0], 201)
        last = self.wait_inbox(DAN, 3)[-1]
        cal = self.invitation(last, [DAN])
        self.assertEqual(self.attendees(cal), {f"mailto:{DAN}": "ACCEPTED"})
        self.assertTrue(wait_for(lambda: queue.execute("select count(*) from queue")
                                 .fetchone()[0] == 0), self.log())
        self.assertEqual(len(self.inbox(BOB)), 1)
        self.assertEqual(len(self.inbox(ANN)), 1)


class ManyAttendeesTest(InvitationCase):
    def queued(self):
        """The queue entries for the crowd of the second event."""
        queue = sqlite3.connect(os.path.join(self.server.root, "queue", "meta",
                                             "smtp_queue.sqlite3"))
        try:
            return queue.execute("select count(*) from queue where rcpt_email like 'crowd%'")\
                .fetchone()[0]
        finally:
            queue.close()

    def test_one_message_for_all_and_a_bound(self):
        guests = [DAN] + [f"guest{i:03}@md.test" for i in range(1, 300)]
        lines = [f"SUMMARY:{TITLE}", f"ORGANIZER:mailto:{BOB}"]
        st, _, body = self.put(BOB, self.bob_cal, "many", *lines,
                               *(f"ATTENDEE:mailto:{g}" for g in guests))
        self.assertEqual(st, 201, body)
        raw = self.wait_inbox(DAN, 1)[0]
        head = raw.split(b"\r\n\r\n", 1)[0]
        field = re.search(rb"\r\n(To:.*?)\r\n(?! )", head, re.S).group(1)
        folded = field.split(b"\r\n")
        self.assertGreater(len(folded), 1)
        self.assertTrue(all(len(line) <= 998 for line in folded), folded)
        self.assertEqual(sorted(a.strip().decode() for a in field[3:].replace(b"\r\n", b"")
                                .split(b",")), sorted(guests))
        # Every copy is one of a single queued message (the guests have no mailbox: theirs are
        # settled as failures).
        settled = lambda: all(re.search(rf"(=> |rcpt: ){re.escape(g)}\b", self.log())
                              for g in guests)
        self.assertTrue(wait_for(settled), self.log())
        mids = re.findall(r"\[SMTP queue MID=(\S+)\] <= " + re.escape(SENDER), self.log())
        self.assertEqual(len(mids), 1, mids)
        self.assertIn(f"[SMTP queue MID={mids[0]}] => {DAN} local deliver OK", self.log())

        # One attendee more than the bound: refused whole, nothing stored or queued.
        too_many = [f"crowd{i:04}@md.test" for i in range(1001)]
        st, _, body = self.put(BOB, self.bob_cal, "crowd", *lines,
                               *(f"ATTENDEE:mailto:{g}" for g in too_many))
        self.assertEqual((st, body), (403, b"403 Forbidden: caldav: an event lists at most 1000 "
                                           b"attendees, this one 1001\n"))
        self.assertEqual(self.queued(), 0)
        self.assertEqual(self.dav("GET", f"/caldav/{BOB}/calendars/{self.bob_cal}/crowd.ics")[0],
                         404)
        self.assertEqual(psql(self.db, "select count(*) from cals_objects_attendees where "
                              "object_uid = 'crowd'"), "0")
        self.assertNotIn("crowd0000@md.test", self.log())


class ManyAttendeesPgQueueTest(ManyAttendeesTest):
    """The same through the PostgreSQL queue store, which puts the copies of one message
    together from each copy's own header and the message sent once."""
    QUEUE = False

    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        cls.queue_db = cls.db + "_queue"
        psql("postgres", f"CREATE DATABASE {cls.queue_db}")
        root = "plugins|3|pgsqlSmtpQueue|"
        put(db, "SmtpQueue", ["pgsqlSmtpQueue"])
        for key, value in (("Host", os.environ["TEST_PG_HOST"]), ("Db", cls.queue_db),
                           ("User", os.environ.get("PGUSER", "postgres")), ("Pass", "")):
            put(db, root + key, [value])
        for key, value in (("Port", int(os.environ["TEST_PG_PORT"])), ("MaxConn", 4),
                           ("MaxQueueItems", 100)):
            put(db, root + key, [value], "int_value")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            psql("postgres", f"DROP DATABASE IF EXISTS {cls.queue_db} WITH (FORCE)")

    def queued(self):
        return int(psql(self.queue_db,
                        "select count(*) from smtp_queue where rcpt_email like 'crowd%'"))

    def test_one_message_for_all_and_a_bound(self):
        super().test_one_message_for_all_and_a_bound()
        # The guests' copies wait for their next try: each is its own trace header (naming
        # its recipient) and then the same message.
        rows = psql(self.queue_db, "select q.rcpt_email, encode(p.data, 'hex') from "
                    "smtp_queue q join message_payload p on p.smtp_queue_id = q.id "
                    "where q.rcpt_email like 'guest%'").split("\n")
        self.assertEqual(len(rows), 299)
        messages = set()
        for row in rows:
            rcpt, data = row.split("|", 1)
            head, sep, message = bytes.fromhex(data).partition(
                b"X-Ostel-Moderated-Msg-Sender: \r\n")
            self.assertTrue(sep, rcpt)
            self.assertIn(f"\r\n\tfor {rcpt}; ".encode(), head)
            messages.add(message)
        self.assertEqual(len(messages), 1)
        message = messages.pop()
        self.assertTrue(message.startswith(b"Date: ") and message.endswith(b"--\r\n"), message)


class NoQueueTest(InvitationCase):
    QUEUE = False

    def test_event_stored_invitation_not_sent(self):
        uid = "lonely"
        st, _, body = self.put(BOB, self.bob_cal, uid, f"ORGANIZER:mailto:{BOB}",
                               f"ATTENDEE:mailto:{ANN}")
        # The cause is the server's own: the log tells it, the client learns nothing of it.
        self.assertEqual((st, body), (500, b"500 Internal Server Error\n"))
        # The log line may reach the file a moment after the answer.
        self.assertTrue(wait_for(lambda: "invitation of lonely not sent" in self.log()),
                        self.log())
        path = f"/caldav/{BOB}/calendars/{self.bob_cal}/{uid}.ics"
        st, _, got = self.dav("GET", path)
        self.assertEqual(st, 200, got)
        self.assertIn(f"mailto:{ANN}", unfolded(got))
        # Nobody to tell needs no queue.
        self.assertEqual(self.put(BOB, self.bob_cal, "alone", f"ATTENDEE:mailto:{BOB}")[0], 201)


if __name__ == "__main__":
    unittest.main()
