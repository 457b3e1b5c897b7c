"""Free-busy over the schedule outbox against the real ostelsrv on a PostgreSQL domain: events
stored with PUT beforehand, then asked about with python3-caldav's free-busy request and with
curl."""
import re
import unittest
import xml.etree.ElementTree as ET

import harness
from test_dav_events import CAL, add_queue, ics
from test_dav_service import ANN, BOB, DAN, NS, DavPgCase
from test_pg_storage import DOMAIN, PW, psql

CARL = f"carl@{DOMAIN}"
# Thursday 2025-01-16, 09:00 to 17:00 UTC.
RANGE = ("20250116T090000Z", "20250116T170000Z")


def request(*attendees, start=f"DTSTART:{RANGE[0]}", end=f"DTEND:{RANGE[1]}",
            method="METHOD:REQUEST"):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN"]
    lines += [method] if method else []
    lines += ["BEGIN:VFREEBUSY", "UID:fb-q", "DTSTAMP:20250101T000000Z",
              f"ORGANIZER:mailto:{BOB}"]
    lines += [f"ATTENDEE:mailto:{a}" for a in attendees]
    lines += [l for l in (start, end) if l]
    return "\r\n".join(lines + ["END:VFREEBUSY", "END:VCALENDAR", ""])


def answers(body):
    """(recipient, request status, unfolded calendar lines) of each response, in order."""
    out = []
    for r in ET.fromstring(body).findall("c:response", NS):
        data = r.find("c:calendar-data", NS).text.replace("\r\n", "\n").replace("\n ", "")
        out.append((r.find("c:recipient/d:href", NS).text, r.find("c:request-status", NS).text,
                    data.split("\n")))
    return out


def freebusy(lines):
    return [l for l in lines if l.startswith("FREEBUSY")]


class DavFreeBusyTest(DavPgCase):
    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        # Meetings stored with attendees mail them.
        add_queue(db, cls.server.root)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Ann sees Bob's calendar, so his meetings she accepted count for her.
        psql(cls.db, "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
             f"permissions, is_group) values({cls.bob_cal}, '{DOMAIN}', '{ANN}', false, "
             "'read', false)")
        # A calendar of Ann's that shows nobody her time.
        private = psql(cls.db, "insert into cals_calendars(name, show_from_n_weeks, "
                       "show_to_n_weeks, allow_freebusy) values('private', 0, 0, false) "
                       "returning id").split()[0]
        psql(cls.db, "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
             f"permissions, is_group) values({private}, '{DOMAIN}', '{ANN}', true, 'all', false)")
        ann_events = [
            ("own", "DTSTART:20250116T100000Z", "DTEND:20250116T110000Z"),
            # 15:00 in Moscow is 12:00 UTC.
            ("zoned", "DTSTART;TZID=Europe/Moscow:20250116T150000",
             "DTEND;TZID=Europe/Moscow:20250116T153000"),
            # Began before the range and runs into it.
            ("runs-into", "DTSTART:20250116T080000Z", "DTEND:20250116T093000Z"),
            ("ends-at-start", "DTSTART:20250116T080000Z", f"DTEND:{RANGE[0]}"),
            ("starts-at-end", f"DTSTART:{RANGE[1]}", "DTEND:20250116T180000Z"),
            ("free", "DTSTART:20250116T130000Z", "DTEND:20250116T140000Z", "TRANSP:TRANSPARENT"),
            ("weekly", "DTSTART:20250102T100000Z", "DTEND:20250102T110000Z",
             "RRULE:FREQ=WEEKLY"),
            # Stored in the private calendar.
            ("hidden", "DTSTART:20250116T110000Z", "DTEND:20250116T120000Z"),
        ]
        for uid, start, *rest in ann_events:
            cal = private if uid == "hidden" else cls.ann_cal
            st, _, got = cls.dav(cls, "PUT", f"/caldav/{ANN}/calendars/{cal}/{uid}.ics",
                                 who=ANN, headers=CAL,
                                 body=ics(uid, *rest, f"ORGANIZER:mailto:{ANN}", start=start))
            assert st == 201, (uid, st, got)
        for uid, start, partstat in (("accepted", "DTSTART:20250116T140000Z", "ACCEPTED"),
                                     ("tentative", "DTSTART:20250116T150000Z", "TENTATIVE")):
            st, _, got = cls.dav(cls, "PUT", f"/caldav/{BOB}/calendars/{cls.bob_cal}/{uid}.ics",
                                 headers=CAL, body=ics(
                                     uid, "DURATION:PT1H", f"ORGANIZER:mailto:{BOB}",
                                     f"ATTENDEE;PARTSTAT={partstat}:mailto:{ANN}", start=start))
            assert st == 201, (uid, st, got)
        cls.want_ann = sorted([
            "FREEBUSY;FBTYPE=BUSY:20250116T100000Z/20250116T110000Z",
            "FREEBUSY;FBTYPE=BUSY:20250116T120000Z/20250116T123000Z",
            "FREEBUSY;FBTYPE=BUSY:20250116T080000Z/20250116T093000Z",
            "FREEBUSY;FBTYPE=BUSY:20250116T140000Z/20250116T150000Z",
        ])

    def post(self, body, path=None, headers=CAL, who=BOB):
        return self.dav("POST", path or f"/caldav/{who}/outbox/", who=who, headers=headers,
                        body=body)

    def test_python_caldav_free_busy_request(self):
        import caldav
        from datetime import datetime, timezone
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.port}/caldav/{BOB}/",
                                  username=BOB, password=PW, timeout=harness.DEADLINE)
        # The client finds the outbox and Bob's address on the principal, but reads only
        # multistatus answers: the schedule-response is taken from its own POST.
        posted = []
        post = client.post
        client.post = lambda url, *a, **kw: posted.append((url, post(url, *a, **kw))) or \
            posted[-1][1]
        client.principal().freebusy_request(datetime(2025, 1, 16, 9, tzinfo=timezone.utc),
                                            datetime(2025, 1, 16, 17, tzinfo=timezone.utc),
                                            [f"mailto:{ANN}"])
        (url, r), = posted
        self.assertEqual((r.status, str(url)),
                         (200, f"http://127.0.0.1:{self.port}/caldav/{BOB}/outbox/"))
        (recipient, status, lines), = answers(ET.tostring(r.tree))
        self.assertEqual((recipient, status), (f"mailto:{ANN}", "2.0;Success"))
        self.assertIn("METHOD:REPLY", lines)
        self.assertEqual(sorted(freebusy(lines)), self.want_ann)

    def test_answers_per_attendee(self):
        st, h, body = self.post(request(ANN, BOB, "ANN@" + DOMAIN))
        self.assertEqual(st, 200, body)
        self.assertTrue(h["content-type"].startswith("text/xml"), h)
        got = answers(body)
        self.assertEqual([(r, s) for r, s, _ in got],
                         [(f"mailto:{ANN}", "2.0;Success"), (f"mailto:{BOB}", "2.0;Success"),
                          (f"mailto:ANN@{DOMAIN}", "2.0;Success")])
        ann, bob, capitals = (lines for _, _, lines in got)
        self.assertEqual(sorted(freebusy(ann)), self.want_ann)
        # Bob organises both his meetings, whatever Ann answered.
        self.assertEqual(sorted(freebusy(bob)), [
            "FREEBUSY;FBTYPE=BUSY:20250116T140000Z/20250116T150000Z",
            "FREEBUSY;FBTYPE=BUSY:20250116T150000Z/20250116T160000Z"])
        # Stored addresses are lower case; the one asked about is taken as written.
        self.assertEqual(freebusy(capitals), [])
        for lines, who in ((ann, ANN), (bob, BOB)):
            with self.subTest(who=who):
                self.assertEqual(lines[:5], ["BEGIN:VCALENDAR", "METHOD:REPLY",
                                             "PRODID:-//test//EN", "VERSION:2.0",
                                             "BEGIN:VFREEBUSY"])
                self.assertEqual(sum(l.startswith("BEGIN:") for l in lines), 2, lines)
                self.assertIn(f"ATTENDEE:mailto:{who}", lines)
                self.assertIn(f"ORGANIZER:mailto:{BOB}", lines)
                self.assertIn(f"DTSTART:{RANGE[0]}", lines)
                self.assertIn(f"DTEND:{RANGE[1]}", lines)
                self.assertTrue(any(re.fullmatch(r"DTSTAMP:\d{8}T\d{6}Z", l) for l in lines))
        uids = [l for _, _, lines in got for l in lines if l.startswith("UID:")]
        self.assertEqual(len(set(uids)), 3, uids)
        for uid in uids:
            self.assertRegex(uid, r"^UID:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-"
                             r"[0-9a-f]{12}$")

    def test_zones_method_and_path(self):
        # The same range written in Moscow time and in New York time, without METHOD, posted
        # to a calendar's path rather than the outbox.
        st, _, body = self.post(
            request(ANN, start="DTSTART;TZID=Europe/Moscow:20250116T120000",
                    end="DTEND;TZID=America/New_York:20250116T120000", method=None),
            path=f"/caldav/{BOB}/calendars/{self.bob_cal}/")
        self.assertEqual(st, 200, body)
        (recipient, _, lines), = answers(body)
        self.assertEqual(recipient, f"mailto:{ANN}")
        self.assertIn("METHOD:REPLY", lines)
        self.assertIn("DTSTART;TZID=Europe/Moscow:20250116T120000", lines)
        self.assertEqual(sorted(freebusy(lines)), self.want_ann)

    def test_refusals(self):
        event = ics("not-fb", "DTEND:20250116T110000Z")
        cases = [
            # content type, body, answer
            (["Content-Type: application/xml"], request(ANN),
             b"400 Bad Request: caldav: expected ical type\n"),
            (CAL, "", b"400 Bad Request: caldav: failed to parse iCalendar: ical: no calendar "
                      b"in the text\n"),
            (CAL, event, b"400 Bad Request: caldav: unsupported\n"),
            (CAL, request(), b"400 Bad Request: caldav: no ATTENDEE prop\n"),
            (CAL, request(ANN, end=None), b"400 Bad Request: caldav: no DTEND prop\n"),
            # An attendee whose domain has no user database: the storage's word, untraced.
            (CAL, request(ANN, "x@nowhere.test"),
             b"400 Bad Request: caldav: no userdb providers for this email\n"),
        ]
        for headers, body, want in cases:
            with self.subTest(want=want):
                st, _, got = self.post(body, headers=headers)
                self.assertEqual((st, got), (400, want))
        # What fails on the server's side is no fault of the client's: 500, the cause in the
        # log alone. A user of the Maildir domain asks in his own domain, which keeps no
        # calendars; Bob asks while the domain's database takes no connections.
        server_failures = [
            (lambda: self.post(request(DAN), who=DAN), "action not found"),
            (self.post_while_storage_down,
             "reconnect|not currently accepting connections|terminating connection"),
        ]
        for post, cause in server_failures:
            with self.subTest(cause=cause):
                since = self.server.mark()
                self.assertEqual(post()[::2], (500, b"500 Internal Server Error\n"))
                self.assertTrue(self.server.wait_log(rf"\[DAV\] answered 500: .*({cause})",
                                                     since=since), cause)

    def post_while_storage_down(self):
        psql("postgres", f"alter database {self.db} allow_connections false")
        psql("postgres", "select pg_terminate_backend(pid) from pg_stat_activity where "
                         f"datname = '{self.db}'")
        try:
            return self.post(request(ANN))
        finally:
            psql("postgres", f"alter database {self.db} allow_connections true")
            # The pool takes its connections up again after a pause.
            self.assertTrue(harness.wait_for(lambda: self.post(request(ANN))[0] == 200))


if __name__ == "__main__":
    unittest.main()
